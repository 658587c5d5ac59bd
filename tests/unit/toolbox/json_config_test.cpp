// Settings files: the Ok, Missing and Error rules, case-insensitive replacement and a
// write-back that never loses the settings.
#include <gtest/gtest.h>

#include <string>

#include <memmgr.h>
#include <tavo_event_flag.h>
#include <tavo_kernel.h>
#include <toolbox/json_config.h>

#include "storage_fixture.hpp"
#include "toolbox_card.hpp"

namespace {

// Opens, optionally writes one member, frees; the statuses of open and free.
struct Round {
    JsonConfigStatus open;
    JsonConfigStatus free;
};

// Builds balanced empty arrays: nested(2) gives "[[]]", two levels deep.
std::string nested(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

// Runs one full open and free cycle. The status of the write itself is dropped, because a change
// reaches the card in json_config_free and its result shows there. After an open that reports
// Error the write is skipped, but the config is still freed.
Round open_and_free(const char* path, const char* write_key = nullptr) {
    JsonConfig* config = json_config_alloc();
    const JsonConfigStatus open = json_config_open(config, path);
    if (write_key && open != JsonConfigStatusError) json_config_write_int(config, write_key, 7);
    return {open, json_config_free(config)};
}

TEST(JsonConfig, OpenRulesAndWriteBack) {
    // The rows pin down what open accepts and what free then leaves on the card. A root object
    // counts as one level itself, so "nested16" is 1 + 15 levels and is kept, while "nested17" is
    // 1 + 16 and is treated like garbage: Missing, then replaced by an empty object.
    const struct {
        const char* name;
        std::string content;
        JsonConfigStatus open;
        std::string after;  // the file after free
    } rows[] = {
        {"empty", "", JsonConfigStatusMissing, "{\n}"},
        {"object", "{}", JsonConfigStatusOk, "{}"},  // nothing changed: not rewritten
        {"members", "{\"a\":1}", JsonConfigStatusOk, "{\"a\":1}"},
        {"garbage", "not json", JsonConfigStatusMissing, "{\n}"},
        {"array", "[]", JsonConfigStatusMissing, "{\n}"},  // a root without members counts as missing
        {"number", "5", JsonConfigStatusMissing, "{\n}"},
        {"nested16", "{\"a\":" + nested(15) + "}", JsonConfigStatusOk, "{\"a\":" + nested(15) + "}"},
        {"nested17", "{\"a\":" + nested(16) + "}", JsonConfigStatusMissing, "{\n}"},
        {"nested1000", "{\"a\":1,\"b\":" + nested(999) + "}", JsonConfigStatusMissing, "{\n}"},
    };
    const std::string image = toolboxtest::make_card();
    for (const auto& row : rows) {
        toolboxtest::put(image, toolboxtest::host_write(row.name, row.content), std::string("/ext/") + row.name + ".json");
    }
    toolboxtest::run(image, [&](Storage*) {
        json_config_install_heap_hooks();
        for (const auto& row : rows) {
            const Round round = open_and_free((std::string("/ext/") + row.name + ".json").c_str());
            EXPECT_EQ(round.open, row.open) << row.name;
            EXPECT_EQ(round.free, JsonConfigStatusOk) << row.name;
        }
        // A file that is absent in an existing folder is Missing, but an absent folder is Error,
        // since no file could be created there.
        EXPECT_EQ(open_and_free("/ext/no_such_dir/x.json").open, JsonConfigStatusError);
    });
    // The files are read back from the image after the run, so the rows check what reached the
    // card and not what the config held in memory.
    for (const auto& row : rows) {
        EXPECT_EQ(toolboxtest::get(image, std::string("/ext/") + row.name + ".json"), row.after) << row.name;
    }
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/empty.json.tmp"));
}

TEST(JsonConfig, MembersDefaultsAndCaseInsensitiveReplacement) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, toolboxtest::host_write("b", "{\"Brightness\":5}"), "/ext/b.json");
    toolboxtest::put(image, toolboxtest::host_write("s", "{\"volume\":\"loud\"}"), "/ext/s.json");
    toolboxtest::put(image, toolboxtest::host_write("k", "{\"x\":1}"), "/ext/k.json");
    toolboxtest::run(image, [&](Storage*) {
        json_config_install_heap_hooks();
        const float one = 1.0f, half = 0.5f;
        float volume = 0;
        // The file does not exist yet. The default goes both to the caller and into a new file,
        // and the status still says Missing.
        EXPECT_EQ(json_config_read_single_number("/ext/audio.json", "volume", &volume, &one), JsonConfigStatusMissing);
        EXPECT_EQ(volume, 1.0f);
        // The other spelling finds the member stored by the call before; the result stays 1 and
        // not 0.5, which shows that this default was not used.
        EXPECT_EQ(json_config_read_single_number("/ext/audio.json", "VOLUME", &volume, &half), JsonConfigStatusOk);
        EXPECT_EQ(volume, 1.0f);

        // The old member is spelled "Brightness". It is replaced, not joined by a second one, and
        // the file ends up with the spelling of this call.
        EXPECT_EQ(json_config_write_single_int("/ext/b.json", "brightness", 7), JsonConfigStatusOk);
        // A string where a number is wanted counts as missing, so "loud" gives way to the default
        // 0.5 in the file as well.
        EXPECT_EQ(json_config_read_single_number("/ext/s.json", "volume", &volume, &half), JsonConfigStatusMissing);
        EXPECT_EQ(volume, 0.5f);

        int32_t untouched = 42;
        // Without a default there is nothing to store: the output keeps its 42, and the file keeps
        // its exact bytes, as the compact {"x":1} checked below shows.
        EXPECT_EQ(json_config_read_single_int("/ext/k.json", "y", &untouched, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(untouched, 42);
        const int32_t fallback = 3;
        // On Error the caller still receives the default, so the output is usable even when the
        // file cannot be opened.
        EXPECT_EQ(json_config_read_single_int("/ext/nodir/k.json", "y", &untouched, &fallback), JsonConfigStatusError);
        EXPECT_EQ(untouched, 3);

        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/str.json"), JsonConfigStatusMissing);
        TavoString* text = tavo_string_alloc();
        EXPECT_EQ(json_config_read_str(config, "name", text, "zelkora"), JsonConfigStatusMissing);
        // The default stored by the read above is visible at once within the same open config,
        // before free writes it to the card.
        EXPECT_EQ(json_config_read_str(config, "NAME", text, nullptr), JsonConfigStatusOk);
        EXPECT_STREQ(tavo_string_get_cstr(text), "zelkora");
        tavo_string_free(text);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
    EXPECT_EQ(toolboxtest::get(image, "/ext/audio.json"), "{\n\t\"volume\":\t1\n}");
    EXPECT_EQ(toolboxtest::get(image, "/ext/b.json"), "{\n\t\"brightness\":\t7\n}");
    EXPECT_EQ(toolboxtest::get(image, "/ext/s.json"), "{\n\t\"volume\":\t0.5\n}");
    // A rewrite would have brought in line breaks and tabs, so the compact form proves that the
    // file was left alone.
    EXPECT_EQ(toolboxtest::get(image, "/ext/k.json"), "{\"x\":1}");
    EXPECT_EQ(toolboxtest::get(image, "/ext/str.json"), "{\n\t\"name\":\t\"zelkora\"\n}");
}

// A file that names one member twice, in two spellings: a write leaves one copy.
TEST(JsonConfig, WriteRemovesEveryCopyOfTheMember) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, toolboxtest::host_write("d", "{\"volume\":1,\"x\":0,\"VOLUME\":2}"), "/ext/d.json");
    toolboxtest::run(image, [&](Storage*) {
        json_config_install_heap_hooks();
        EXPECT_EQ(json_config_write_single_int("/ext/d.json", "Volume", 3), JsonConfigStatusOk);
    });
    // Both old spellings are gone and the new member stands last, after "x", so a replacement does
    // not keep the old position.
    EXPECT_EQ(toolboxtest::get(image, "/ext/d.json"), "{\n\t\"x\":\t0,\n\t\"Volume\":\t3\n}");
}

// Text or tree too large for the heap: Error, and the user's file is never replaced.
TEST(JsonConfig, ShortHeapIsAnErrorAndKeepsTheFile) {
    const std::string image = toolboxtest::make_card();
    // Declared outside the lambda because they are sized from the heap during the run and compared
    // with the card after it.
    std::string many, long_text;
    const std::string log = toolboxtest::run(image, [&](Storage* storage) {
        json_config_install_heap_hooks();
        // Measured on the running heap, so both texts scale with the memory there is. With a
        // largest block of 40000 bytes the first text gets 1000 extra elements: about 2000 bytes
        // to read, but 40 bytes of tree for each would already use up the block.
        const size_t largest = memmgr_heap_get_max_free_block();
        // Many small members: the text fits, the tree of them does not.
        many = "{\"a\":[0";
        for (size_t i = 0; i < largest / 40; i++) many += ",0";
        many += "]}";
        // One long string: read and parsed, but its printed copy does not fit beside it.
        long_text = "{\"s\":\"" + std::string(largest / 3, 'x') + "\"}";
        ASSERT_TRUE(toolboxtest::card_write(storage, "/ext/many.json", many));
        ASSERT_TRUE(toolboxtest::card_write(storage, "/ext/long.json", long_text));

        // After the Error from open the helper skips its write, so the free that follows has no
        // change to save and reports Ok.
        const Round round = open_and_free("/ext/many.json", "b");
        EXPECT_EQ(round.open, JsonConfigStatusError);
        EXPECT_EQ(round.free, JsonConfigStatusOk);  // nothing to write back
        int32_t value = 0;
        const int32_t fallback = 4;
        EXPECT_EQ(json_config_read_single_int("/ext/many.json", "b", &value, &fallback), JsonConfigStatusError);
        // The default arrives here too, although the file exists and could not be parsed for lack
        // of memory.
        EXPECT_EQ(value, 4);

        // Open and the change in memory succeed here; the failure comes only when free prints the
        // text, so callers learn of it from the status of json_config_free.
        const Round printed = open_and_free("/ext/long.json", "b");
        EXPECT_EQ(printed.open, JsonConfigStatusOk);
        EXPECT_EQ(printed.free, JsonConfigStatusError);
        EXPECT_EQ(json_config_write_single_int("/ext/long.json", "b", 1), JsonConfigStatusError);
    });
    // The two messages tell the failures apart: the first text must fail while parsing and the
    // second while printing, not both at the same step.
    EXPECT_NE(log.find("out of memory while parsing"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("out of memory while printing"), std::string::npos) << log.substr(0, 2000);
    // Comparing inside EXPECT_TRUE keeps these long texts out of a failure message.
    EXPECT_TRUE(toolboxtest::get(image, "/ext/many.json") == many);
    EXPECT_TRUE(toolboxtest::get(image, "/ext/long.json") == long_text);
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/long.json.tmp"));
}

// Another thread looks at the file while the new text is moved into place: the move waits.
TEST(JsonConfig, WriteBackWaitsForAShortOpen) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, toolboxtest::host_write("a", "{\"volume\":2}"), "/ext/a.json");
    toolboxtest::run(image, [&](Storage* storage) {
        json_config_install_heap_hooks();
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/a.json"), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_int(config, "volume", 3), JsonConfigStatusOk);
        // The flag makes the order certain: free starts only once the reader has the file open.
        // Without it the write-back could finish first and the test would pass without any
        // conflict.
        TavoEventFlag* opened = tavo_event_flag_alloc();
        TavoThread* reader = storagetest::start_thread("reader", "test", [&] {
            File* file = storage_file_alloc(storage);
            EXPECT_TRUE(storage_file_open(file, "/ext/a.json", FSAM_READ, FSOM_OPEN_EXISTING));
            tavo_event_flag_set(opened, 0x1);
            // Holds the file open while the main thread is inside json_config_free. Freeing the
            // file object afterwards ends the hold.
            tavo_delay_ms(300);
            storage_file_free(file);
        });
        tavo_event_flag_wait(opened, 0x1, TavoFlagWaitAny, TavoWaitForever);
        // Ok is required although the target is in use when the call begins; a write-back that
        // gave up at once would return Error here.
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        // The reader uses the flag and the storage by reference, so it must have ended before the
        // flag is freed.
        storagetest::join(reader);
        tavo_event_flag_free(opened);
    });
    EXPECT_EQ(toolboxtest::get(image, "/ext/a.json"), "{\n\t\"volume\":\t3\n}");
}

// The new text cannot be written (its temporary name is taken by a folder): the original stays.
TEST(JsonConfig, FailedWriteBackKeepsTheOriginal) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, toolboxtest::host_write("a", "{\"volume\":2}"), "/ext/a.json");
    toolboxtest::run(image, [&](Storage* storage) {
        json_config_install_heap_hooks();
        // The write-back puts its text in "<path>.tmp" first, so a folder of that name makes it
        // fail before the original is touched.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/a.json.tmp"));
        EXPECT_EQ(json_config_write_single_int("/ext/a.json", "volume", 3), JsonConfigStatusError);
        int32_t volume = 0;
        EXPECT_EQ(json_config_read_single_int("/ext/a.json", "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(volume, 2);
        ASSERT_EQ(int(storage_common_remove(storage, "/ext/a.json.tmp")), int(FSE_OK));
        // With the folder gone the same call succeeds, so the earlier Error came from the taken
        // name alone and left nothing behind that blocks a later write.
        EXPECT_EQ(json_config_write_single_int("/ext/a.json", "volume", 3), JsonConfigStatusOk);
    });
    EXPECT_EQ(toolboxtest::get(image, "/ext/a.json"), "{\n\t\"volume\":\t3\n}");
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/a.json.tmp"));
}

// A power loss between the replace's removal and its rename leaves only "<path>.tmp", complete:
// the next open takes it. Beside a standing file a leftover one is not looked at.
TEST(JsonConfig, OpenTakesTheNewTextOfAnInterruptedReplace) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, toolboxtest::host_write("cut", "{\"volume\":3}"), "/ext/cut.json.tmp");
    toolboxtest::put(image, toolboxtest::host_write("kept", "{\"volume\":2}"), "/ext/kept.json");
    // Cut off in the middle of a name. If open preferred this text to the standing file, the read
    // below could not return 2.
    toolboxtest::put(image, toolboxtest::host_write("left", "{\"volu"), "/ext/kept.json.tmp");
    const std::string log = toolboxtest::run(image, [&](Storage*) {
        json_config_install_heap_hooks();
        int32_t volume = 0;
        EXPECT_EQ(json_config_read_single_int("/ext/cut.json", "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(volume, 3);
        EXPECT_EQ(json_config_read_single_int("/ext/kept.json", "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(volume, 2);
    });
    EXPECT_NE(log.find("/ext/cut.json: taken from its interrupted rewrite"), std::string::npos) << log.substr(0, 2000);
    // The bytes are those of the temporary file, in compact form: it was moved into place, not
    // parsed and printed again.
    EXPECT_EQ(toolboxtest::get(image, "/ext/cut.json"), "{\"volume\":3}");
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/cut.json.tmp"));
    EXPECT_EQ(toolboxtest::get(image, "/ext/kept.json"), "{\"volume\":2}");
}

}  // namespace
