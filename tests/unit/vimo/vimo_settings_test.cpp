// The timer's settings file through the storage service on a card image: what loads, what is
// replaced by the defaults as the application does it, what the card holds afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "memmgr.h"
#include "storage_fixture.hpp"
#include "tavo_record.h"
#include "text_count.hpp"
#include "toolbox/json_config.h"
#include "vimo_settings.h"

namespace {

// The full path, for use outside the application's thread as well. Its folder has to match the
// "vimo" given to in_thread in run_as_app, where "/data" stands for it.
constexpr const char* card_path = "/ext/apps_data/vimo/settings.json";

// cJSON's formatted text of a configuration, "version" first.
std::string formatted(const VimoTimerConfig& c) {
    // Indexed by the mode's value, so the order must follow VimoTimerMode, and a mode past the
    // third would read beyond the array.
    static const char* const modes[] = {"infinite", "simple", "interval"};
    auto flag = [](bool on) { return on ? "true" : "false"; };
    // Compared byte for byte with the card, so tabs, line breaks and member order all count. A
    // member added to the saved file has to be added here too.
    return std::string("{\n\t\"version\":\t0,\n\t\"timer\":\t{\n") + "\t\t\"mode\":\t\"" + modes[c.mode] + "\",\n" +
           "\t\t\"time\":\t" + std::to_string(c.time_mn) + ",\n" + "\t\t\"work_time\":\t" +
           std::to_string(c.work_time_mn) + ",\n" + "\t\t\"rest_time\":\t" + std::to_string(c.rest_time_mn) + ",\n" +
           "\t\t\"cycle_count\":\t" + std::to_string(c.cycle_count) + ",\n" + "\t\t\"enable_autostart\":\t" +
           flag(c.enable_autostart) + ",\n" + "\t\t\"enable_demo_mode\":\t" + flag(c.enable_demo_mode) + "\n\t}\n}";
}

// The members are pasted in as they are: the caller supplies the commas between them and leaves
// none at the end.
std::string timer_json(const std::string& members) {
    return R"({"version":0,"timer":{)" + members + "}}";
}

// All values are in range and load without a warning. The four numbers differ from each other, so
// two swapped fields would show.
const std::string valid_members = R"("mode":"simple","time":45,"work_time":50,"rest_time":10,"cycle_count":7,)"
                                  R"("enable_autostart":true,"enable_demo_mode":true)";

// A valid document padded with spaces to `size` bytes.
std::string padded(size_t size) {
    // Trailing spaces are legal JSON whitespace, so only the size can decide whether the text
    // loads. A size below the document's own length would cut it short.
    std::string text = timer_json(valid_members);
    text.resize(size, ' ');
    return text;
}

std::string card_text(const std::string& image) {
    const std::string host = image + ".settings";
    if(storagetest::cardtool("get " + image + " " + card_path + " " + host) != 0) return "<none>";
    std::ifstream in(host, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void expect_config(const VimoTimerConfig& got, const VimoTimerConfig& want) {
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.time_mn, want.time_mn);
    EXPECT_EQ(got.work_time_mn, want.work_time_mn);
    EXPECT_EQ(got.rest_time_mn, want.rest_time_mn);
    EXPECT_EQ(got.cycle_count, want.cycle_count);
    EXPECT_EQ(got.enable_intervals, want.enable_intervals);
    EXPECT_EQ(got.enable_autostart, want.enable_autostart);
    EXPECT_EQ(got.enable_demo_mode, want.enable_demo_mode);
}

// Boots on a card holding `text` at the settings path (none when absent) and runs body in the
// application's thread ("/data" is its folder there); the run's log.
std::string run_as_app(const std::string& image, const std::optional<std::string>& text,
                       const std::function<void()>& body) {
    // No text and an empty text are different cases: the first puts no file on the card, the
    // second a file of zero bytes.
    if(text) {
        EXPECT_TRUE(storagetest::put_files(image, {{card_path, *text}}));
    }
    storagetest::Boot boot;
    boot.image = image;
    return storagetest::run(boot, [&](Storage*) {
        json_config_install_heap_hooks();
        storagetest::in_thread("VimoApp", "vimo", body);
    });
}

// The file as the application holds it while it runs, read through the storage service.
std::string read_through_storage() {
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    std::string text;
    // A file that cannot be opened gives an empty text, without failing the test here.
    if(storage_file_open(file, card_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        text.resize(size_t(storage_file_size(file)));
        // The second resize keeps only the bytes actually read, so a short read leaves no zero
        // bytes at the end.
        text.resize(storage_file_read(file, text.data(), text.size()));
    }
    storage_file_close(file);
    storage_file_free(file);
    tavo_record_close(RECORD_STORAGE);
    return text;
}

// GoogleTest finds PrintTo through the argument's type and prints the short name in place of the
// whole parameter, which can hold a text of 1 MiB.
struct BadFile {
    const char* name;
    std::optional<std::string> text;
    friend void PrintTo(const BadFile& c, std::ostream* out) {
        *out << c.name;
    }
};

class VimoSettingsBadFile : public testing::TestWithParam<BadFile> {};

// The application's start: a failed load takes the defaults and writes them.
TEST_P(VimoSettingsBadFile, IsReplacedByTheDefaults) {
    const std::string image = storagetest::make_card();
    run_as_app(image, GetParam().text, [] {
        VimoSettings settings{};
        EXPECT_FALSE(vimo_settings_load(&settings));
        const size_t heap = memmgr_get_free_heap();  // after the service's first request of this thread
        // The second failed load is the measured one: the free heap must come back to the same
        // figure, so a refused file may leave no parsed tree or text buffer behind.
        EXPECT_FALSE(vimo_settings_load(&settings));
        EXPECT_EQ(memmgr_get_free_heap(), heap);
        settings.timer_config = vimo_timer_config_default;
        EXPECT_TRUE(vimo_settings_save(&settings));
        EXPECT_EQ(memmgr_get_free_heap(), heap);
    });
    // Read from the image once the run is over, so this checks what reached the card and not what
    // the storage service reported.
    EXPECT_EQ(card_text(image), formatted(vimo_timer_config_default));
}

// A valid document with one more member holding `depth` nested arrays.
std::string nested(size_t depth) {
    // The enclosing object counts as a level, so nested(16) is 17 deep. The timer is valid, which
    // leaves the depth as the only ground for refusal.
    return R"({"version":0,"deep":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"timer":{)" +
           valid_members + "}}";
}

// Most texts differ from a valid document in one point. A missing member or one of the wrong type
// refuses the whole file, whereas a number out of range is corrected, as the good files show. The
// names become part of the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, VimoSettingsBadFile,
    testing::Values(
        BadFile{"Missing", std::nullopt}, BadFile{"Empty", ""}, BadFile{"NotJson", "timer: interval"},
        BadFile{"NotAnObject", "[0]"},
        BadFile{"VersionOne", R"({"version":1,"timer":{)" + valid_members + "}}"},
        BadFile{"VersionText", R"({"version":"0","timer":{)" + valid_members + "}}"},
        BadFile{"VersionMinusOne", R"({"version":-1,"timer":{)" + valid_members + "}}"},
        BadFile{"VersionMissing", R"({"timer":{)" + valid_members + "}}"},
        BadFile{"ModeAsNumber", timer_json(R"("mode":2,"time":45,"work_time":50,"rest_time":10,)"
                                           R"("cycle_count":7,"enable_autostart":true,"enable_demo_mode":true)")},
        BadFile{"AutostartAsNumber", timer_json(R"("mode":"simple","time":45,"work_time":50,"rest_time":10,)"
                                                R"("cycle_count":7,"enable_autostart":1,"enable_demo_mode":true)")},
        BadFile{"TimerNotAnObject", R"({"version":0,"timer":[]})"},
        BadFile{"DemoModeMissing", timer_json(R"("mode":"simple","time":45,"work_time":50,"rest_time":10,)"
                                              R"("cycle_count":7,"enable_autostart":true)")},
        BadFile{"CycleCountAsText", timer_json(R"("mode":"simple","time":45,"work_time":50,"rest_time":10,)"
                                               R"("cycle_count":"7","enable_autostart":true,"enable_demo_mode":true)")},
        BadFile{"UnknownMode", timer_json(R"("mode":"pomodoro","time":45,"work_time":50,"rest_time":10,)"
                                          R"("cycle_count":7,"enable_autostart":true,"enable_demo_mode":true)")},
        BadFile{"OneByteAboveSixteenKiB", padded(VIMO_SETTINGS_FILE_SIZE_MAX + 1)},
        BadFile{"OneMiB", padded(1u << 20)}, BadFile{"DeepNesting", nested(4000)}, BadFile{"NestedSeventeenDeep", nested(16)}),
    [](const testing::TestParamInfo<BadFile>& info) { return info.param.name; });

// The loaded values serve twice: as the result expected from the load and, through formatted(), as
// the text expected after the save. Each warning is a fragment that must occur once in the log.
struct GoodFile {
    const char* name;
    std::string text;
    VimoTimerConfig loaded;
    std::vector<std::string> warnings;
    friend void PrintTo(const GoodFile& c, std::ostream* out) {
        *out << c.name;
    }
};

VimoTimerConfig config(VimoTimerMode mode, uint32_t time, uint32_t work, uint32_t rest, uint32_t cycles, bool autostart,
                       bool demo) {
    // Filled by position, with the constant false standing for enable_intervals. Reordering the
    // flags in VimoTimerConfig would still compile but set the wrong ones.
    return {mode, time, work, rest, cycles, false, autostart, demo};
}

class VimoSettingsGoodFile : public testing::TestWithParam<GoodFile> {};

// Loads as given (in range) and the card keeps the file as it was until the next save, which
// writes the loaded values in the file's own form.
TEST_P(VimoSettingsGoodFile, LoadsAndStaysUntilASave) {
    const GoodFile& c = GetParam();
    const std::string image = storagetest::make_card();
    const std::string log = run_as_app(image, c.text, [&] {
        const std::string before = read_through_storage();
        // Taken after the read above, which has already made this thread's first storage request,
        // so any cost of that request stays out of the comparison.
        const size_t heap = memmgr_get_free_heap();
        VimoSettings settings{};
        // A failed ASSERT leaves only this lambda, so the card and log checks after the run still
        // take place.
        ASSERT_TRUE(vimo_settings_load(&settings));
        EXPECT_EQ(memmgr_get_free_heap(), heap);
        expect_config(settings.timer_config, c.loaded);
        EXPECT_EQ(before, c.text);
        // Holds for corrected files too: loading changes the values in memory but does not rewrite
        // the text.
        EXPECT_EQ(read_through_storage(), c.text);
        EXPECT_TRUE(vimo_settings_save(&settings));
        EXPECT_EQ(memmgr_get_free_heap(), heap);
    });
    EXPECT_EQ(card_text(image), formatted(c.loaded));
    for(const std::string& warning : c.warnings) EXPECT_EQ(testtext::count(log, warning), 1u) << warning;
    // Equal totals mean no warning beyond the listed ones, so a case with an empty list must load
    // without any.
    EXPECT_EQ(testtext::count(log, "[W][VimoSettings]"), c.warnings.size()) << log;
}

// Keys and mode names match in any letter case, and a save writes them in lower case. In the
// clamped case 7.9 is cut to 7 and becomes 5, although larger values such as 25 are accepted; 1e12
// saturates at 2147483647 before becoming 480, and -3 is taken as 0 before becoming 2. The
// warnings quote these intermediate integers.
INSTANTIATE_TEST_SUITE_P(
    Files, VimoSettingsGoodFile,
    testing::Values(
        GoodFile{"UpperCaseModeAndKeys",
                 R"({"VERSION":0,"Timer":{"mode":"SIMPLE","TIME":45,"Work_Time":50,"rest_time":10,)"
                 R"("cycle_count":7,"enable_autostart":true,"ENABLE_DEMO_MODE":false}})",
                 config(VimoTimerModeSimple, 45, 50, 10, 7, true, false),
                 {}},
        GoodFile{"CapitalisedInterval", timer_json(R"("mode":"Interval","time":20,"work_time":25,"rest_time":5,)"
                                                   R"("cycle_count":4,"enable_autostart":true,"enable_demo_mode":false)"),
                 config(VimoTimerModeInterval, 20, 25, 5, 4, true, false),
                 {}},
        GoodFile{"ExactlySixteenKiB", padded(VIMO_SETTINGS_FILE_SIZE_MAX),
                 config(VimoTimerModeSimple, 45, 50, 10, 7, true, true),
                 {}},
        GoodFile{"OutOfRangeIsClamped",
                 timer_json(R"("mode":"infinite","time":0,"work_time":7.9,"rest_time":1e12,)"
                            R"("cycle_count":-3,"enable_autostart":false,"enable_demo_mode":false)"),
                 config(VimoTimerModeInfinite, 5, 5, 480, 2, false, false),
                 {R"("time" 0 out of range, 5 used)", R"("work_time" 7 out of range, 5 used)",
                  R"("rest_time" 2147483647 out of range, 480 used)", R"("cycle_count" 0 out of range, 2 used)"}}),
    [](const testing::TestParamInfo<GoodFile>& info) { return info.param.name; });

// A saved configuration reads back the same, but enable_intervals, which is not stored.
TEST(VimoSettingsTest, ASavedConfigurationReadsBack) {
    const std::string image = storagetest::make_card();
    const VimoTimerConfig saved = {VimoTimerModeSimple, 1440, 480, 35, 35, true, true, true};
    run_as_app(image, std::nullopt, [&] {
        const VimoSettings settings{saved};
        EXPECT_TRUE(vimo_settings_save(&settings));
        VimoSettings back{};
        // Set beforehand so that the load has to clear it; left at false, the check would pass
        // even if the load never touched the field.
        back.timer_config.enable_intervals = true;
        ASSERT_TRUE(vimo_settings_load(&back));
        VimoTimerConfig expected = saved;
        expected.enable_intervals = false;
        expect_config(back.timer_config, expected);
    });
    EXPECT_EQ(card_text(image), formatted(saved));
}

// A save that cannot write its new text (here a folder stands where it goes first) reports it
// and leaves the file on the card whole.
TEST(VimoSettingsTest, AFailedSaveLeavesTheFileAsItWas) {
    const std::string image = storagetest::make_card();
    const std::string text = timer_json(valid_members);
    // The file inside makes ".tmp" a folder that is not empty, so it cannot be removed like an
    // empty one. Without this obstacle the save would succeed, hence the ASSERT.
    ASSERT_TRUE(storagetest::put_files(image, {{std::string(card_path) + ".tmp/keep", "x"}}));
    run_as_app(image, text, [&] {
        VimoSettings settings{};
        ASSERT_TRUE(vimo_settings_load(&settings));
        // Changes 7 to 9, so the refused save carries a value that the file must not show
        // afterwards.
        settings.timer_config.cycle_count = 9;
        EXPECT_FALSE(vimo_settings_save(&settings));
        EXPECT_EQ(read_through_storage(), text);
    });
    // The text is still the compact original, not the indented form a save writes, so even a
    // rewrite with the old values would be noticed.
    EXPECT_EQ(card_text(image), text);
}

} // namespace
