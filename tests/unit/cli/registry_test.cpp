/*
 * Checks the parts of the command line that work without a running shell: the registry that finds
 * commands by name, the readers that take one argument off the front of a string, and the poll a
 * running command uses to learn that it should stop. The readers change the string they are given,
 * so each row checks both the value read and the text left over. A refused argument must leave
 * that text as it was.
 */
#include <string>

#include <gtest/gtest.h>

#include "cli.h"
#include "shell_rig.hpp"
#include "tavo_fixture.hpp"

namespace {

// The two callbacks are only stored and compared by address, to tell which registration the
// registry kept; they are not called.
void first(PipeSide*, TavoString*, void*) {
}
void second(PipeSide*, TavoString*, void*) {
}

TEST(Registry, SecondRegistrationWinsAndDeleteFindsSpacedNames) {
    tavotest::run([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "cmd", CliCommandFlagDefault, first, nullptr);
        // Differs from the first registration in callback, flags, context and stack size, so the
        // checks below show that the whole entry was replaced.
        cli_registry_add_command_ex(registry, "cmd", CliCommandFlagParallelSafe, second, &context, 1024);
        cli_registry_add_command(registry, "two_words", CliCommandFlagDefault, first, nullptr);
        TavoString* name = tavo_string_alloc_set_str("cmd");
        CliRegistryCommand found{};
        ASSERT_TRUE(cli_registry_get_command(registry, name, &found));
        EXPECT_EQ(found.execute_callback, second);
        EXPECT_EQ(found.context, &context);
        EXPECT_EQ(found.flags, CliCommandFlagParallelSafe);
        EXPECT_EQ(found.stack_depth, 1024u);
        // Deletion tidies the name first: the outer blank and line end go and the inner space
        // matches the underscore, so this removes "two_words". An unknown name, as in the next
        // line, is no error.
        cli_registry_delete_command(registry, " two words\r\n");
        cli_registry_delete_command(registry, "missing");
        tavo_string_set_str(name, "two_words");
        EXPECT_FALSE(cli_registry_get_command(registry, name, &found));
        tavo_string_free(name);
        cli_registry_free(registry);
    });
}

TEST(RegistryDeathTest, MisuseIsFatal) {
    // The flags come as an int because combining two enumerators with | gives an int, which C++
    // does not turn back into the enum without a cast. The registry is not freed: the process is
    // expected to end inside the add call.
    auto add = [](const char* name, int flags) {
        tavotest::run([&] {
            CliRegistry* registry = cli_registry_alloc();
            cli_registry_add_command(registry, name, static_cast<CliCommandFlag>(flags), first, nullptr);
        });
    };
    // Registration insists on the underscore form, although deletion also takes a space.
    EXPECT_EXIT(add("two words", 0), ::testing::ExitedWithCode(3), "tavo_check failed");
    EXPECT_EXIT(add("ok", CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread), ::testing::ExitedWithCode(3),
                "tavo_check failed");
}

struct ArgsCase {
    const char* name;
    const char* args;
    bool ok;
    const char* word;  // or the number as text
    const char* rest;
};

TEST(Args, ReadingWordsNumbersAndQuotes) {
    const ArgsCase ints[] = {
        {"number then words", "12 more words", true, "12", "more words"},
        {"negative", "-7", true, "-7", ""},
        {"trailing letters", "12abc x", false, "", "12abc x"},
        {"letter first", "a12", false, "", "a12"},
        {"empty", "", false, "", ""},
        {"beyond 32 bits", "99999999999", false, "", "99999999999"},
    };
    // Blanks after the word are trimmed, both the gap and the tail: "path  rest " leaves "rest". A
    // blank in front is not skipped but makes the read fail.
    const ArgsCase quoted[] = {
        {"quoted", "\"a b\" c", true, "a b", "c"},
        {"unclosed", "\"a b c", false, "", "\"a b c"},
        {"plain", "path  rest ", true, "path", "rest"},
        {"leading space", " x", false, "", " x"},
    };
    tavotest::run([&] {
        TavoString* args = tavo_string_alloc();
        TavoString* word = tavo_string_alloc();
        // No gtest trace on a core thread: its per-thread record outlives the test.
        for(const ArgsCase& c : ints) {
            tavo_string_set_str(args, c.args);
            // A marker no row contains: a failed read must leave the caller's variable alone. The
            // number text is converted only for rows that succeed, since std::stoi throws on an
            // empty string.
            int value = 4242;
            EXPECT_EQ(args_read_int_and_trim(args, &value), c.ok) << c.name;
            EXPECT_EQ(value, c.ok ? std::stoi(c.word) : 4242) << c.name;
            EXPECT_STREQ(tavo_string_get_cstr(args), c.rest) << c.name;
        }
        for(const ArgsCase& c : quoted) {
            tavo_string_set_str(args, c.args);
            // Without this a failing row would still see the word of the row before, such as "a b"
            // where "unclosed" expects nothing.
            tavo_string_reset(word);
            EXPECT_EQ(args_read_probably_quoted_string_and_trim(args, word), c.ok) << c.name;
            EXPECT_STREQ(tavo_string_get_cstr(word), c.word) << c.name;
            EXPECT_STREQ(tavo_string_get_cstr(args), c.rest) << c.name;
        }
        tavo_string_free(word);
        tavo_string_free(args);
    });
}

TEST(Args, StopTestConsumesOneByte) {
    tavotest::run([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        // The thread uses the pipe by reference, so it is joined before this function frees the
        // near end.
        TavoThread* reader = tavotest::spawn("reader", TavoThreadPriorityNormal, [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));  // nothing waiting
            // The first poll eats 'a' and says no, leaving one byte; the second eats 0x03 and says
            // yes. A poll therefore costs the command one byte of pending input.
            pipe_send(pipe.alices_side, "a\x03", 2);
            EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
            EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 1u);
            EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
            // With the far end gone and nothing left to read, the broken pipe itself counts as a
            // stop.
            pipe_free(pipe.alices_side);
            EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
        });
        tavo_thread_join(reader);
        tavo_thread_free(reader);
        pipe_free(pipe.bobs_side);
    });
}

}  // namespace
