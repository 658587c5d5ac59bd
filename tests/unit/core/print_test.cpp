/*
 * Checks the firmware's formatted output and character input as seen by a thread. Output goes to
 * the thread's callback, here a Sink that collects the text, or to the log when no callback is
 * set. Text without a newline stays buffered until stdout is flushed. Failures and output from an
 * interrupt must end the process with code 3.
 */
#include <cstdio>
#include <string>

#include "core_fixture.hpp"

namespace {

struct Sink {
    std::string text;
    size_t calls = 0;
    // Static to fit the callback's plain function pointer; the Sink itself travels through the
    // context.
    static void write(const char* data, size_t size, void* context) {
        auto* sink = static_cast<Sink*>(context);
        sink->text.append(data, size);
        sink->calls++;
    }
};

TEST(Print, FirmwareStdioReachesTheThreadsOutput) {
    tavotest::run([] {
        Sink sink;
        tavo_thread_set_stdout_callback(Sink::write, &sink);
        // %b prints 5 as binary 101 and %5.2f pads 3.14 to five characters; the 15 returned
        // includes the newline.
        EXPECT_EQ(__firmware_printf("%s=%lu %b %5.2f\n", "x", 42ul, 5u, 3.14159), 15);
        EXPECT_EQ(sink.text, "x=42 101  3.14\n");
        sink.text.clear();
        EXPECT_EQ(__firmware_puts(""), 1);
        EXPECT_EQ(sink.text, "\n");
        sink.text.clear();
        __firmware_printf("partial");
        EXPECT_EQ(sink.text, "");
        // Flushing stderr must not push out text pending on stdout.
        EXPECT_EQ(__firmware_fflush(stderr), 0);
        EXPECT_EQ(sink.text, "");
        EXPECT_EQ(__firmware_fflush(stdout), 0);
        EXPECT_EQ(sink.text, "partial");
        tavo_thread_set_stdout_callback(nullptr, nullptr);
    });
}

TEST(Print, WithoutOutputCallbackLinesGoToTheLog) {
    tavotest::run([] {
        tavotest::LogCapture capture;
        __firmware_printf("to the log %d\n", 1);
        EXPECT_EQ(capture.text, "to the log 1\n");
    });
}

TEST(Print, BoundedFormattingAndInput) {
    tavotest::run([] {
        char buffer[6];
        // Returns the untruncated length of 9, while the 6-byte buffer keeps five characters and
        // the NUL.
        EXPECT_EQ(__firmware_snprintf(buffer, sizeof(buffer), "%s", "truncated"), 9);
        EXPECT_STREQ(buffer, "trunc");
        // With no input callback set, reading gives EOF instead of blocking.
        EXPECT_EQ(__firmware_getchar(), EOF);
        tavo_thread_set_stdin_callback(
            [](char* data, size_t, uint32_t, void*) -> size_t {
                data[0] = 'k';
                return 1;
            },
            nullptr);
        EXPECT_EQ(__firmware_getchar(), 'k');
        tavo_thread_set_stdin_callback(nullptr, nullptr);
    });
}

TEST(PrintDeathTest, FailuresCrash) {
    EXPECT_EXIT(tavotest::run([] { __firmware___assert_fail("x == 1", "file.c", 3, "f"); }),
                ::testing::ExitedWithCode(3), "\\[test\\] x == 1");
    EXPECT_EXIT(tavotest::run([] { __firmware_abort(); }), ::testing::ExitedWithCode(3), "\\[test\\] AbortHandler");
    // Standard output belongs to threads.
    EXPECT_EXIT(tavotest::run([] { tavotest::run_in_isr([] { __firmware_printf("x\n"); }); }),
                ::testing::ExitedWithCode(3), "\\[ISR [^]]*\\] tavo_check failed");
}

}  // namespace
