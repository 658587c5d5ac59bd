// The manifest reader and the stage rules, without a card.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include <update_config.h>
#include <update_manifest.h>
#include <update_stage.h>

namespace {

// Feeds manifest text and raw vector bytes to the update code and checks what it accepts, reads
// back or refuses. Manifest owns one UpdateManifest from construction to destruction, and the
// manifest tests parse into fresh instances, so no values carry over from one text to the next. A
// test parses first and then asks the getters or path rules about the result. The stage tests need
// no manifest: they build the vector words, digest or hex text themselves and call the checks
// directly.
struct Manifest {
    UpdateManifest* m = updater_manifest_alloc();
    ~Manifest() { updater_manifest_free(m); }
    bool parse(const std::string& json) { return updater_manifest_init_from_memory(m, json.c_str(), json.size()); }
    // Copies the text into a std::string, so it can be compared with EXPECT_EQ. Use it for the
    // named members; an index outside them yields a null string from the getter, which its own
    // check below reads directly.
    std::string path(UpdateManifestPath which) { return tavo_string_get_cstr(updater_manifest_get_path(m, which)); }
};

TEST(UpdateManifest, ReadsEveryMemberAndDefaultsTheRest) {
    Manifest manifest;
    ASSERT_TRUE(manifest.parse(R"({"version":1,"target":31,"updater_stage":"s.bin","updater_stage_crc32":4294967295,
        "updater_resources":"res","updater_sil_fw":"a.rps","updater_sil_radio_fw":"b.rps","updater_dfu":"d.dfu",
        "update_name":"n","updater_stage_sha256":"ab","updater_dfu_sha256":"cd"})"));
    EXPECT_EQ(updater_manifest_get_version(manifest.m), 1u);
    EXPECT_EQ(updater_manifest_get_target(manifest.m), 31u);
    // 4294967295 is the largest 32-bit value, so a reader going through a signed int would lose
    // it.
    EXPECT_EQ(updater_manifest_get_updater_stage_crc32(manifest.m), 0xFFFFFFFFu);
    EXPECT_EQ(manifest.path(UpdateManifestPathStage), "s.bin");
    EXPECT_EQ(manifest.path(UpdateManifestPathResources), "res");
    EXPECT_EQ(manifest.path(UpdateManifestPath917), "a.rps");
    EXPECT_EQ(manifest.path(UpdateManifestPath917Radio), "b.rps");
    EXPECT_EQ(manifest.path(UpdateManifestPathDfu), "d.dfu");
    EXPECT_STREQ(tavo_string_get_cstr(manifest.m->update_name), "n");
    EXPECT_STREQ(tavo_string_get_cstr(updater_manifest_get_sha256(manifest.m, UpdateManifestPathStage)), "ab");
    EXPECT_STREQ(tavo_string_get_cstr(updater_manifest_get_sha256(manifest.m, UpdateManifestPathDfu)), "cd");
    // A member that the text leaves out reads as an empty string, not as null.
    EXPECT_STREQ(tavo_string_get_cstr(updater_manifest_get_sha256(manifest.m, UpdateManifestPath917)), "");
    EXPECT_EQ(updater_manifest_get_path(manifest.m, UpdateManifestPath(5)), nullptr);

    // Members of the wrong type or range do not fail the parse. A string version and a negative
    // target read as 0, 1e12 is held at the 32-bit maximum, and a number given as a path reads as
    // empty.
    Manifest other;
    ASSERT_TRUE(other.parse(R"({"version":"1","target":-3,"updater_stage_crc32":1e12,"updater_stage":7})"));
    EXPECT_EQ(updater_manifest_get_version(other.m), 0u);
    EXPECT_EQ(updater_manifest_get_target(other.m), 0u);
    EXPECT_EQ(updater_manifest_get_updater_stage_crc32(other.m), 0xFFFFFFFFu);
    EXPECT_EQ(other.path(UpdateManifestPathStage), "");
}

TEST(UpdateManifest, KeepsTheWholeTargetNumber) {
    Manifest manifest;
    // 287 is 256 + 31, so a target cut to 8 bits would pass for 31.
    ASSERT_TRUE(manifest.parse(R"({"target":287})"));
    EXPECT_EQ(updater_manifest_get_target(manifest.m), 287u);
}

TEST(UpdateManifest, RefusesTextThatIsNoObject) {
    const std::string texts[] = {"[1]", "{", "\"x\"", std::string(100, '[') + std::string(100, ']')};
    for(const std::string& text : texts) {
        Manifest manifest;
        EXPECT_FALSE(manifest.parse(text)) << text;
    }
}

TEST(UpdateManifest, PathsStayInsideTheBundle) {
    struct Case {
        const char* stage;
        bool inside;
    };
    // Dots inside a name are fine; a whole ".." component is refused, even as the last one.
    // Backslashes are unescaped twice, by C++ and by JSON: "\\\\x" here reaches the rule as one
    // backslash and x.
    for(const Case& c : {Case{"stage.bin", true}, Case{"sub/stage.bin", true}, Case{"a..b", true},
            Case{"/stage.bin", false}, Case{"../stage.bin", false}, Case{"sub/../../x", false},
            Case{"sub/..", false}, Case{"\\\\x", false}, Case{"a\\\\..\\\\b", false}}) {
        Manifest manifest;
        ASSERT_TRUE(manifest.parse(std::string(R"({"updater_dfu":")") + c.stage + "\"}"));
        EXPECT_EQ(updater_manifest_paths_are_inside(manifest.m), c.inside) << c.stage;
    }
}

TEST(UpdateManifest, PrefixesEveryPathGiven) {
    Manifest manifest;
    // Spaces at the ends and the trailing slash go before the prefix is joined. A path that was
    // not given stays empty, so it still reads as absent.
    ASSERT_TRUE(manifest.parse(R"({"updater_stage":" stage.bin/ ","updater_dfu":"d/x.dfu"})"));
    updater_manifest_prefix_paths(manifest.m, "/ext/update/pkg/");
    EXPECT_EQ(manifest.path(UpdateManifestPathStage), "/ext/update/pkg/stage.bin");
    EXPECT_EQ(manifest.path(UpdateManifestPathDfu), "/ext/update/pkg/d/x.dfu");
    EXPECT_EQ(manifest.path(UpdateManifestPathResources), "");
}

TEST(UpdateConfig, ErrorTexts) {
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationOK), "OK");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationStageIntegrityError),
        "Stage integrity error");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationUnspecifiedError), "Unspecified error");
    EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidation(11)), "Unknown error code");
}

// Lays out the first two words of a vector table, stack pointer then entry address, low byte first
// as the Cortex-M reads them.
std::string vectors(uint32_t sp, uint32_t pc) {
    std::string bytes(8, '\0');
    for(int i = 0; i < 4; i++) {
        bytes[i] = char(sp >> (8 * i));
        bytes[4 + i] = char(pc >> (8 * i));
    }
    return bytes;
}

TEST(UpdateStage, EntryLiesInTheImageAndTheStackInRam) {
    struct Case {
        uint32_t sp, pc;
        uint64_t size;
        bool valid;
    };
    const uint32_t ram = UPDATE_STAGE_RAM_BASE, end = UPDATE_STAGE_RAM_BASE + UPDATE_STAGE_RAM_SIZE;
    // The stack pointer may equal the end of RAM, since the stack grows down, but not its base.
    // The entry must be odd (Thumb) and lie behind the 8 table bytes: with size 16, ram + 9 is
    // offset 8 and fits, ram + 17 is offset 16 and is past the end, and ram + 1 points into the
    // table.
    for(const Case& c : {Case{end, ram + 9, 16, true}, Case{ram + 4, ram + 0x101, 0x200, true},
            Case{ram, ram + 9, 16, false}, Case{end + 4, ram + 9, 16, false}, Case{0x10000000, ram + 9, 16, false},
            Case{end, ram + 8, 16, false}, Case{end, ram + 17, 16, false}, Case{end, ram + 1, 16, false},
            Case{end, ram + 9, 7, false}, Case{end, ram + 9, UPDATE_STAGE_SIZE_MAX + 1, false}}) {
        const std::string table = vectors(c.sp, c.pc);
        // The buffer holds just the 8 table bytes whatever size is claimed, so the check must not
        // read further.
        EXPECT_EQ(update_stage_entry_valid(reinterpret_cast<const uint8_t*>(table.data()), c.size), c.valid)
            << std::hex << c.sp << " " << c.pc << " " << c.size;
    }
    EXPECT_FALSE(update_stage_size_valid(0));
    EXPECT_TRUE(update_stage_size_valid(1));
    EXPECT_TRUE(update_stage_size_valid(UPDATE_STAGE_SIZE_MAX));
    EXPECT_FALSE(update_stage_size_valid(UPDATE_STAGE_SIZE_MAX + 1));
}

TEST(UpdateStage, SignatureMustBeWholeHex) {
    uint8_t digest[UPDATE_STAGE_DIGEST_SIZE] = {};
    // 128 digits spell 64 bytes. One digit less, one more, or a letter outside hex has to be
    // refused.
    const std::string signatures[] = {std::string(), std::string(128, '0'), std::string(127, '1'),
        std::string(129, '1'), std::string(128, 'g')};
    for(const std::string& signature : signatures) {
        EXPECT_FALSE(update_signature_valid(digest, signature.c_str())) << signature;
    }
}

TEST(UpdateStage, DigestMustMatchWholeHex) {
    uint8_t digest[UPDATE_STAGE_DIGEST_SIZE];
    for(size_t i = 0; i < sizeof(digest); i++) digest[i] = uint8_t(0xA0 + i);
    std::string hex;
    for(uint8_t byte : digest) {
        // Room for two digits and the terminator that snprintf adds.
        char two[3];
        snprintf(two, sizeof(two), "%02x", byte);
        hex += two;
    }
    EXPECT_TRUE(update_digest_matches(digest, hex.c_str()));
    std::string upper = hex;
    for(char& c : upper) c = char(toupper(c));
    EXPECT_TRUE(update_digest_matches(digest, upper.c_str()));
    // A byte short, a digit too many, the right length with other digits, and a last character
    // that is not hex.
    for(const std::string& other : {std::string(), hex.substr(0, 62), hex + "0", std::string(64, '0'),
            hex.substr(0, 63) + "g"}) {
        EXPECT_FALSE(update_digest_matches(digest, other.c_str())) << other;
    }
}

}  // namespace
