/*
 * Tests the log: line layout, level filter, level names, the handler list, raw output and logging
 * from an interrupt. Each body runs on the kernel through tavotest::run, and mostly a LogCapture
 * collects what the log writes for comparison as text. Level and handlers belong to the log as a
 * whole, so a test that needs a certain level sets it first, and handlers are removed once they
 * have been checked.
 */
#include <regex>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_mutex.h"

namespace {

TEST(Log, LineFormatPerLevel) {
    tavotest::run([] {
        // At the info level the debug and trace lines would be dropped, so the filter is opened
        // before the table is run.
        tavo_log_set_level(TavoLogLevelTrace);
        struct Case {
            TavoLogLevel level;
            const char* prefix;
        };
        const Case cases[] = {
            {TavoLogLevelError, "\033\\[0;31m\\[E\\]"}, {TavoLogLevelWarn, "\033\\[0;33m\\[W\\]"},
            {TavoLogLevelInfo, "\033\\[0;32m\\[I\\]"},  {TavoLogLevelDebug, "\033\\[0;34m\\[D\\]"},
            {TavoLogLevelTrace, "\033\\[0;35m\\[T\\]"}, {TavoLogLevelNone, "\033\\[0m\\[ \\]"},
        };
        for(const Case& c : cases) {
            tavotest::LogCapture capture;
            tavo_log_print_format(c.level, "Loader", "value %d", 5);
            // A line is a number, a space, the coloured level letter, the tag, a colour reset and
            // the text, ended by CR LF. The level none has its own form, with a blank for the
            // letter.
            const std::regex line(std::string("^[0-9]+ ") + c.prefix + "\\[Loader\\] \033\\[0mvalue 5\r\n$");
            EXPECT_TRUE(std::regex_match(capture.text, line)) << capture.text;
        }
    });
}

TEST(Log, LevelFilterAndNames) {
    tavotest::run([] {
        // Expects a run to start at info, although the test above sets trace.
        EXPECT_EQ(tavo_log_get_level(), TavoLogLevelInfo);
        {
            tavotest::LogCapture capture;
            tavo_log_print_format(TavoLogLevelDebug, "Tag", "hidden");
            EXPECT_EQ(capture.text, "");
            // As a filter, none hides even errors. A line printed at the default level still gets
            // through, as the next lines show.
            tavo_log_set_level(TavoLogLevelNone);
            tavo_log_print_format(TavoLogLevelError, "Tag", "hidden");
            EXPECT_EQ(capture.text, "");
            tavo_log_print_format(TavoLogLevelDefault, "Tag", "shown");
            EXPECT_NE(capture.text.find("shown"), std::string::npos);
        }
        // Default is no level of its own as a filter: setting it brings back info, which is what
        // the getter then reports.
        tavo_log_set_level(TavoLogLevelDefault);
        EXPECT_EQ(tavo_log_get_level(), TavoLogLevelInfo);

        TavoLogLevel level;
        // Names are matched with their case, so the capital letter makes this fail.
        EXPECT_FALSE(tavo_log_level_from_string("Info", &level));
        EXPECT_TRUE(tavo_log_level_from_string("info", &level));
        EXPECT_EQ(level, TavoLogLevelInfo);
        const char* name = nullptr;
        EXPECT_TRUE(tavo_log_level_to_string(TavoLogLevelTrace, &name));
        EXPECT_STREQ(name, "trace");
        // 7 has no name, so the call reports failure instead of handing out a string.
        EXPECT_FALSE(tavo_log_level_to_string(static_cast<TavoLogLevel>(7), &name));
    });
}

// The handlers note their calls here, as both are registered with a null context. It is not
// cleared, so the exact comparison below also proves that one write reaches each handler once.
std::vector<std::string> order;
void first_handler(const uint8_t*, size_t, void*) { order.push_back("first"); }
void second_handler(const uint8_t*, size_t, void*) { order.push_back("second"); }

TEST(Log, HandlersNewestFirstAndNoDuplicates) {
    tavotest::run([] {
        const TavoLogHandler first{first_handler, nullptr};
        const TavoLogHandler second{second_handler, nullptr};
        EXPECT_TRUE(tavo_log_add_handler(first));
        // The same callback with the same context counts as a duplicate and is refused. A single
        // removal is therefore enough, and a second one fails.
        EXPECT_FALSE(tavo_log_add_handler(first));
        EXPECT_TRUE(tavo_log_add_handler(second));
        tavo_log_puts("x");
        EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
        EXPECT_TRUE(tavo_log_remove_handler(first));
        EXPECT_FALSE(tavo_log_remove_handler(first));
        tavo_log_remove_handler(second);
    });
}

TEST(Log, RawOutput) {
    tavotest::run([] {
        tavotest::LogCapture capture;
        // The largest 32-bit value, which would come out as -1 if it were printed as signed.
        tavo_log_putu32(4294967295u);
        tavo_log_puts(" ");
        tavo_log_puthex32(0xBEEFu);
        // Raw calls add no time, tag or line end, and the hex form is lower case without 0x or
        // leading zeros.
        EXPECT_EQ(capture.text, "4294967295 beef");
    });
}

// An interrupt neither blocks nor crashes: its line is written whole when no thread is inside a
// line, and dropped when one is.
TEST(Log, InterruptLinesAreWrittenOrDroppedWhole) {
    tavotest::run([] {
        tavotest::LogCapture capture;
        tavotest::run_in_isr([] { tavo_log_print_format(TavoLogLevelInfo, "Isr", "from %s", "handler"); });
        EXPECT_TRUE(std::regex_match(capture.text, std::regex("^[0-9]+ \033\\[0;32m\\[I\\]\\[Isr\\] \033\\[0mfrom handler\r\n$")))
            << capture.text;

        // Drops the interrupt's first line, so the searches below see only the second half.
        capture.text.clear();
        static tavotest::LogCapture* inner;
        inner = &capture;
        // A handler that fires the interrupt while this thread is in the middle of its line.
        auto mid_line = [](const uint8_t*, size_t, void*) {
            tavotest::run_in_isr([] { tavo_log_print_format(TavoLogLevelInfo, "Isr", "lost"); });
        };
        const TavoLogHandler handler{mid_line, nullptr};
        // Added after the capture, so it is called before it: the interrupt fires before the
        // capture has received that piece of the thread's line.
        tavo_log_add_handler(handler);
        tavo_log_print_format(TavoLogLevelInfo, "Thread", "kept");
        tavo_log_remove_handler(handler);
        // The interrupt's line must leave no fragment, and the thread's own line must still arrive
        // up to its line end.
        EXPECT_EQ(inner->text.find("lost"), std::string::npos);
        EXPECT_NE(inner->text.find("kept\r\n"), std::string::npos);
    });
}

TEST(LogDeathTest, LevelNamesNeedTheirArguments) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    // Each case leaves out one pointer and keeps the other argument valid, so the check on that
    // pointer must be what ends the process.
    const Case cases[] = {
        {"no name", [] { TavoLogLevel level; tavo_log_level_from_string(nullptr, &level); }},
        {"nowhere to put the level", [] { tavo_log_level_from_string("info", nullptr); }},
        {"nowhere to put the name", [] { tavo_log_level_to_string(TavoLogLevelInfo, nullptr); }},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), "tavo_check failed") << c.name;
    }
}

}  // namespace
