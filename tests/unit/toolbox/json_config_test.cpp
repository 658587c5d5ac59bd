// Settings files: the Ok, Missing and Error rules, case-insensitive replacement and a
// write-back that never loses the settings.
#include <gtest/gtest.h>

#include <string>

#include <toolbox/json_config.h>

#include "toolbox_card.hpp"

namespace {

// Opens, optionally writes one member, frees; the statuses of open and free.
struct Round {
    JsonConfigStatus open;
    JsonConfigStatus free;
};

Round open_and_free(const char* path, const char* write_key = nullptr) {
    JsonConfig* config = json_config_alloc();
    const JsonConfigStatus open = json_config_open(config, path);
    if (write_key && open != JsonConfigStatusError) json_config_write_int(config, write_key, 7);
    return {open, json_config_free(config)};
}

TEST(JsonConfig, OpenRulesAndWriteBack) {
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
        EXPECT_EQ(open_and_free("/ext/no_such_dir/x.json").open, JsonConfigStatusError);
    });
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
        EXPECT_EQ(json_config_read_single_number("/ext/audio.json", "volume", &volume, &one), JsonConfigStatusMissing);
        EXPECT_EQ(volume, 1.0f);
        EXPECT_EQ(json_config_read_single_number("/ext/audio.json", "VOLUME", &volume, &half), JsonConfigStatusOk);
        EXPECT_EQ(volume, 1.0f);

        EXPECT_EQ(json_config_write_single_int("/ext/b.json", "brightness", 7), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_single_number("/ext/s.json", "volume", &volume, &half), JsonConfigStatusMissing);
        EXPECT_EQ(volume, 0.5f);

        int32_t untouched = 42;
        EXPECT_EQ(json_config_read_single_int("/ext/k.json", "y", &untouched, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(untouched, 42);
        const int32_t fallback = 3;
        EXPECT_EQ(json_config_read_single_int("/ext/nodir/k.json", "y", &untouched, &fallback), JsonConfigStatusError);
        EXPECT_EQ(untouched, 3);

        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/str.json"), JsonConfigStatusMissing);
        TavoString* text = tavo_string_alloc();
        EXPECT_EQ(json_config_read_str(config, "name", text, "zelkora"), JsonConfigStatusMissing);
        EXPECT_EQ(json_config_read_str(config, "NAME", text, nullptr), JsonConfigStatusOk);
        EXPECT_STREQ(tavo_string_get_cstr(text), "zelkora");
        tavo_string_free(text);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
    EXPECT_EQ(toolboxtest::get(image, "/ext/audio.json"), "{\n\t\"volume\":\t1\n}");
    EXPECT_EQ(toolboxtest::get(image, "/ext/b.json"), "{\n\t\"brightness\":\t7\n}");
    EXPECT_EQ(toolboxtest::get(image, "/ext/s.json"), "{\n\t\"volume\":\t0.5\n}");
    EXPECT_EQ(toolboxtest::get(image, "/ext/k.json"), "{\"x\":1}");
    EXPECT_EQ(toolboxtest::get(image, "/ext/str.json"), "{\n\t\"name\":\t\"zelkora\"\n}");
}

// The new text cannot be written (its temporary name is taken by a folder): the original stays.
TEST(JsonConfig, FailedWriteBackKeepsTheOriginal) {
    const std::string image = toolboxtest::make_card();
    toolboxtest::put(image, toolboxtest::host_write("a", "{\"volume\":2}"), "/ext/a.json");
    toolboxtest::run(image, [&](Storage* storage) {
        json_config_install_heap_hooks();
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/a.json.tmp"));
        EXPECT_EQ(json_config_write_single_int("/ext/a.json", "volume", 3), JsonConfigStatusError);
        int32_t volume = 0;
        EXPECT_EQ(json_config_read_single_int("/ext/a.json", "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(volume, 2);
        ASSERT_EQ(int(storage_common_remove(storage, "/ext/a.json.tmp")), int(FSE_OK));
        EXPECT_EQ(json_config_write_single_int("/ext/a.json", "volume", 3), JsonConfigStatusOk);
    });
    EXPECT_EQ(toolboxtest::get(image, "/ext/a.json"), "{\n\t\"volume\":\t3\n}");
    EXPECT_FALSE(toolboxtest::exists(image, "/ext/a.json.tmp"));
}

}  // namespace
