// The bundle check and the pointer file on a card image, with bundles made by update-bundle.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <update_config.h>

#include "storage_fixture.hpp"
#include "toolbox_card.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRam = 0x20000000;

// Builds a stage image whose first eight bytes are the little-endian stack pointer and program
// counter; the default SP 0x20040000 becomes 00 00 04 20. The rest is a pattern that changes with
// seed: byte 8 is 187 for seed 1 and 62 for seed 2. The image is taken to start at kRam, so the
// default PC points at offset 0x100 with bit 0 set, the mark of Thumb code.
std::string stage_bytes(size_t size, uint32_t sp = kRam + 0x40000, uint32_t pc = kRam + 0x101, int seed = 1) {
    std::string bytes(size, '\0');
    for(size_t i = 0; i < size; i++) bytes[i] = char(seed * 131 + i * 7);
    // i + 4 < size keeps the writes inside images shorter than eight bytes; an empty one skips the
    // loop.
    for(size_t i = 0; i < 4 && i + 4 < size; i++) {
        bytes[i] = char(sp >> (8 * i));
        bytes[4 + i] = char(pc >> (8 * i));
    }
    return bytes;
}

std::string read_host(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Bundle folders under one host tree, seeded onto the card as "/ext/update".
class Bundles {
public:
    Bundles()
        : root_(storagetest::temp_dir()) {
        // A second key, for a bundle that is signed correctly but not with UPDATE_KEY.
        other_key_ = root_ + "/other.pem";
        EXPECT_EQ(storagetest::sh(std::string(UPDATE_BUNDLE) + " keygen " + other_key_), 0);
    }

    // The tool's bundle for stage (with extra tool options), unpacked into the folder name.
    void make(const std::string& name, const std::string& stage, const std::string& key = UPDATE_KEY,
        const std::string& options = "") {
        const fs::path dir = fs::path(root_) / "tree" / name;
        fs::create_directories(dir);
        // The stage, the tar and files from host_file lie beside tree, not in it, so seed does not
        // carry them to the card. The name stage.bin ends up in the manifest, where the edits look
        // for it.
        const std::string stage_file = root_ + "/stage.bin";
        write_host(stage_file, stage);
        const std::string tar = root_ + "/bundle.tar";
        ASSERT_EQ(storagetest::sh(std::string(UPDATE_BUNDLE) + " make --key " + key + " --stage " + stage_file +
                                  " --out " + tar + " " + options),
            0);
        ASSERT_EQ(storagetest::sh("tar -xf " + tar + " -C " + dir.string()), 0);
    }
    // A file of the host tree, for tool options.
    std::string host_file(const std::string& name, const std::string& bytes) {
        // The base name matters: the manifest records it, as the edits on mcu.rps and res.tar
        // show.
        const std::string path = root_ + "/" + name;
        write_host(path, bytes);
        return path;
    }

    std::string manifest(const std::string& name) { return read_host(path(name, "update.json")); }
    // Leaves update.json.sig alone, so the signature no longer fits a changed text until resign is
    // called.
    void set_manifest(const std::string& name, const std::string& text) { write_host(path(name, "update.json"), text); }
    void put(const std::string& name, const std::string& member, const std::string& bytes) {
        write_host(path(name, member), bytes);
    }
    void remove(const std::string& name, const std::string& member) { fs::remove(path(name, member)); }
    // The manifest with one piece of its text replaced.
    void edit(const std::string& name, const std::string& from, const std::string& to) {
        std::string text = manifest(name);
        const size_t at = text.find(from);
        // Without this a mistyped pattern would leave the bundle as it was and the case would test
        // nothing. The first match is the one replaced.
        ASSERT_NE(at, std::string::npos) << from;
        set_manifest(name, text.replace(at, from.size(), to));
    }
    // The manifest as it stands signed again with the trusted key: a bundle its maker got wrong.
    void resign(const std::string& name) {
        ASSERT_EQ(storagetest::sh(std::string(UPDATE_BUNDLE) + " sign --key " + UPDATE_KEY + " " +
                                  path(name, "update.json").string()),
            0);
    }
    std::string signature(const std::string& name) { return read_host(path(name, "update.json.sig")); }
    const std::string& other_key() const { return other_key_; }
    // Copies the tree as it stands now; later changes on the host don't reach the card, so this
    // comes after the edits.
    void seed(const std::string& image) { toolboxtest::seed(image, root_ + "/tree", "/ext/update"); }

private:
    fs::path path(const std::string& name, const std::string& member) {
        return fs::path(root_) / "tree" / name / member;
    }
    std::string root_;
    std::string other_key_;
};

// The common reflected CRC-32, bit by bit: start with all ones, invert at the end. For "123456789"
// it gives CBF43926, for an empty string 0.
uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for(unsigned char byte : bytes) {
        crc ^= byte;
        // 0u - (crc & 1u) is a mask: all ones when the low bit is set, which applies the
        // polynomial, and zero otherwise.
        for(int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Takes the raw text between the colon and the next comma or brace, so it suits numbers. The
// member has to be in the manifest.
std::string member_value(const std::string& manifest, const std::string& member) {
    const std::string key = "\"" + member + "\":";
    size_t at = manifest.find(key) + key.size();
    const size_t end = manifest.find_first_of(",}", at);
    return manifest.substr(at, end - at);
}

struct CheckCase {
    const char* name;
    std::string manifest_path;
    UpdateConfigValidation code;
};

TEST(UpdateConfig, EveryCheckHasItsCode) {
    Bundles bundles;
    const std::string good = stage_bytes(4096);
    // Every folder starts as the same valid bundle, and each but ok is then changed below, so a
    // case's code can be put down to that change.
    for(const char* name : {"ok", "m2048", "badjson", "absolute", "dotdot", "version2", "target287", "nostage",
            "stagegone", "wrongcrc", "othersig", "cut", "unsigned", "rewritten", "sigchanged", "digest", "extra",
            "extradir"}) {
        bundles.make(name, good);
    }
    // Signing again after the edit gets the case past the signature check, so the check it is
    // meant for gives the answer.
    auto signed_edit = [&](const char* name, const std::string& from, const std::string& to) {
        bundles.edit(name, from, to);
        bundles.resign(name);
    };
    // Trailing spaces leave the JSON valid, so the size of exactly 2048 bytes is what gets
    // refused. The ok manifest must not be longer than that, or the subtraction would wrap.
    bundles.set_manifest("m2048", bundles.manifest("ok") + std::string(2048 - bundles.manifest("ok").size(), ' '));
    bundles.resign("m2048");
    bundles.set_manifest("badjson", "{\"version\":1,");
    bundles.resign("badjson");
    signed_edit("absolute", "\"stage.bin\"", "\"/stage.bin\"");
    // The path leads to a stage that exists and matches its CRC, so just the climb out of the
    // folder is wrong.
    signed_edit("dotdot", "\"stage.bin\"", "\"../ok/stage.bin\"");
    signed_edit("version2", "\"version\":1", "\"version\":2");
    // 287 is 256 + 31, which equals the device's 31 in its low eight bits; a comparison cut to a
    // byte would let it through.
    signed_edit("target287", "\"target\":31", "\"target\":287");
    signed_edit("nostage", "\"updater_stage\":\"stage.bin\",", "");
    bundles.remove("stagegone", "stage.bin");
    const std::string crc = member_value(bundles.manifest("ok"), "updater_stage_crc32");
    // XOR 1 flips the lowest bit, so the value differs from the true CRC by one.
    signed_edit("wrongcrc", "\"updater_stage_crc32\":" + crc, "\"updater_stage_crc32\":" + std::to_string(std::stoul(crc) ^ 1));
    // Seed 2 gives another stage and so another manifest; its signature is genuine, but for
    // different text.
    bundles.make("tmp", stage_bytes(4096, kRam + 0x40000, kRam + 0x101, 2));
    bundles.put("othersig", "update.json.sig", bundles.signature("tmp"));
    bundles.put("cut", "update.json.sig", bundles.signature("cut").substr(0, 125));
    bundles.remove("unsigned", "update.json.sig");
    // No resign here: the stale signature is the defect.
    bundles.edit("rewritten", "\"update_name\":\"update\"", "\"update_name\":\"other\"");
    std::string flipped_signature = bundles.signature("sigchanged");
    flipped_signature[10] = flipped_signature[10] == '0' ? '1' : '0';
    bundles.put("sigchanged", "update.json.sig", flipped_signature);
    // A stage changed under its CRC: only its signed digest tells.
    std::string changed = good;
    changed[1000] ^= 1;
    bundles.put("digest", "stage.bin", changed);
    char changed_crc[16];
    snprintf(changed_crc, sizeof(changed_crc), "%u", unsigned(crc32_of(changed)));
    // crc32_of has to match the updater's own CRC, or this case would already fail at the CRC
    // check, with the same code.
    signed_edit("digest", "\"updater_stage_crc32\":" + crc, std::string("\"updater_stage_crc32\":") + changed_crc);
    bundles.put("extra", "extra.bin", "x");
    bundles.put("extradir", "sub/extra.bin", "x");
    bundles.make("otherkey", good, bundles.other_key());
    bundles.make("empty", "");
    bundles.make("tiny", "\x01");
    // 0x200000 bytes, 2 MiB, is the largest size accepted; the next bundle is one byte over.
    bundles.make("max", stage_bytes(0x200000));
    bundles.make("over", stage_bytes(0x200001));
    bundles.make("spout", stage_bytes(4096, 0x30000000));
    // Bit 0 of a Thumb code address must be set; here it is clear.
    bundles.make("pceven", stage_bytes(4096, kRam + 0x40000, kRam + 0x100));
    // Without the Thumb bit this is kRam + 4096, the first address past a 4096-byte image.
    bundles.make("pcout", stage_bytes(4096, kRam + 0x40000, kRam + 4096 + 1));
    const std::string files = "--sil-fw " + bundles.host_file("mcu.rps", "mcu image") + " --sil-radio-fw " +
                              bundles.host_file("nwp.rps", "nwp image") + " --resources " +
                              bundles.host_file("res.tar", "resources") + " --dfu " + bundles.host_file("d.dfu", "dfu");
    for(const char* name : {"full", "swapped", "gone", "resadded", "foreign"}) bundles.make(name, good, UPDATE_KEY, files);
    bundles.put("swapped", "mcu.rps", "foreign image");
    bundles.remove("gone", "nwp.rps");
    // The old signature stays, and res.tar is removed, so no unnamed file is left in the folder
    // and the signature is what fails. foreign is built the same way.
    bundles.edit("resadded", "\"updater_resources\":\"res.tar\"", "\"updater_resources\":\"res2.tar\"");
    bundles.put("resadded", "res2.tar", "other resources");
    bundles.remove("resadded", "res.tar");
    bundles.edit("foreign", "\"updater_sil_fw\":\"mcu.rps\"", "\"updater_sil_fw\":\"evil.rps\"");
    bundles.put("foreign", "evil.rps", "foreign image");
    bundles.remove("foreign", "mcu.rps");
    const std::string image = toolboxtest::make_card();
    bundles.seed(image);

    auto at = [](const char* name) { return std::string("/ext/update/") + name + "/update.json"; };
    // Many defects share a code: bad stage paths, signatures and unnamed members give
    // ManifestInvalid, while sizes, CRC, digests and the SP and PC values give
    // StageIntegrityError. The 256-byte path is the 15 characters of "/ext/update/ok/" plus 241.
    const std::vector<CheckCase> cases = {
        {"ok", at("ok"), UpdateConfigValidationOK},
        {"every file named", at("full"), UpdateConfigValidationOK},
        {"largest stage", at("max"), UpdateConfigValidationOK},
        {"no manifest", at("none"), UpdateConfigValidationManifestPathInvalid},
        {"other volume", "/int/update/ok/update.json", UpdateConfigValidationManifestPathInvalid},
        {"relative path", "update/ok/update.json", UpdateConfigValidationManifestPathInvalid},
        {"path of 256 bytes", "/ext/update/ok/" + std::string(241, 'a'), UpdateConfigValidationManifestPathInvalid},
        {"manifest of 2048 bytes", at("m2048"), UpdateConfigValidationManifestInvalid},
        {"broken manifest", at("badjson"), UpdateConfigValidationManifestInvalid},
        {"absolute stage", at("absolute"), UpdateConfigValidationManifestInvalid},
        {"stage outside", at("dotdot"), UpdateConfigValidationManifestInvalid},
        {"no signature", at("unsigned"), UpdateConfigValidationManifestInvalid},
        {"manifest rewritten after signing", at("rewritten"), UpdateConfigValidationManifestInvalid},
        {"signature of another manifest", at("othersig"), UpdateConfigValidationManifestInvalid},
        {"signature cut short", at("cut"), UpdateConfigValidationManifestInvalid},
        {"signature byte changed", at("sigchanged"), UpdateConfigValidationManifestInvalid},
        {"other key", at("otherkey"), UpdateConfigValidationManifestInvalid},
        {"resource renamed", at("resadded"), UpdateConfigValidationManifestInvalid},
        {"foreign MCU image named", at("foreign"), UpdateConfigValidationManifestInvalid},
        {"unnamed member", at("extra"), UpdateConfigValidationManifestInvalid},
        {"unnamed member in a folder", at("extradir"), UpdateConfigValidationManifestInvalid},
        {"version 2", at("version2"), UpdateConfigValidationOutdatedManifestVersion},
        {"target 287", at("target287"), UpdateConfigValidationTargetMismatch},
        {"no stage member", at("nostage"), UpdateConfigValidationStageMissing},
        {"no stage file", at("stagegone"), UpdateConfigValidationStageMissing},
        {"empty stage", at("empty"), UpdateConfigValidationStageIntegrityError},
        {"one-byte stage", at("tiny"), UpdateConfigValidationStageIntegrityError},
        {"oversize stage", at("over"), UpdateConfigValidationStageIntegrityError},
        {"wrong CRC", at("wrongcrc"), UpdateConfigValidationStageIntegrityError},
        {"stage differs from its digest", at("digest"), UpdateConfigValidationStageIntegrityError},
        {"MCU image swapped", at("swapped"), UpdateConfigValidationStageIntegrityError},
        {"named image missing", at("gone"), UpdateConfigValidationStageIntegrityError},
        {"SP outside RAM", at("spout"), UpdateConfigValidationStageIntegrityError},
        {"even PC", at("pceven"), UpdateConfigValidationStageIntegrityError},
        {"PC outside the image", at("pcout"), UpdateConfigValidationStageIntegrityError},
    };
    // Filled during the run and compared after it, so one boot serves all cases and every mismatch
    // is reported with its name.
    std::vector<UpdateConfigValidation> got(cases.size());
    const std::string log = toolboxtest::run(image, [&](Storage*) {
        for(size_t i = 0; i < cases.size(); i++) {
            UpdateConfig* config = update_config_alloc();
            got[i] = update_config_load(config, cases[i].manifest_path.c_str());
            update_config_free(config);
        }
    });
    for(size_t i = 0; i < cases.size(); i++) EXPECT_EQ(got[i], cases[i].code) << cases[i].name;
    char crc_line[128];
    // The manifest's altered value is the expected one and the stage's real CRC the one got. stoul
    // returns unsigned long, which %08lX needs.
    snprintf(crc_line, sizeof(crc_line), "CRC mismatch: expected %08lX, got %08lX", std::stoul(crc) ^ 1, std::stoul(crc));
    EXPECT_NE(log.find(crc_line), std::string::npos) << log;
    EXPECT_NE(log.find("Target mismatch: manifest for '287', device is '31'"), std::string::npos) << log;
    EXPECT_NE(log.find("Stage path is empty in manifest"), std::string::npos) << log;
    EXPECT_NE(log.find("Bundle holds /ext/update/extradir/sub, which its manifest does not name"),
        std::string::npos) << log;
    EXPECT_NE(log.find("Bundle file /ext/update/swapped/mcu.rps differs from its signed digest"), std::string::npos)
        << log;
}

TEST(UpdateConfig, PointerFileIsReplacedWholeOrKept) {
    Bundles bundles;
    bundles.make("ok", stage_bytes(64));
    const std::string image = toolboxtest::make_card();
    bundles.seed(image);
    // An earlier pointer is in place, so the test can see whether a refused call keeps it. The
    // path must be the one UPDATE_POINTER_FILE_PATH names, as card_read looks there.
    toolboxtest::put(image, toolboxtest::host_write("pointer", "/ext/previous/update.json"), "/ext/.sys_update.txt");
    // Each starts as the opposite of what is expected, so a run that doesn't reach the calls
    // fails.
    bool missing = true, other_volume = true, written = false;
    toolboxtest::run(image, [&](Storage* storage) {
        missing = update_config_write_pointer_file(storage, "/ext/update/none/update.json");
        other_volume = update_config_write_pointer_file(storage, "/int/update/ok/update.json");
        // Read after both refused calls and before the accepted one, since that one replaces the
        // text.
        EXPECT_EQ(toolboxtest::card_read(storage, UPDATE_POINTER_FILE_PATH), "/ext/previous/update.json");
        written = update_config_write_pointer_file(storage, "/ext/update/ok/update.json");
    });
    EXPECT_FALSE(missing);
    EXPECT_FALSE(other_volume);
    EXPECT_TRUE(written);
    EXPECT_EQ(toolboxtest::get(image, UPDATE_POINTER_FILE_PATH), "/ext/update/ok/update.json");
    // No temporary file may stay behind; the macro is a string literal, so the suffix joins it at
    // compile time.
    EXPECT_FALSE(toolboxtest::exists(image, UPDATE_POINTER_FILE_PATH ".tmp"));
}

}  // namespace
