/*
 * Feeds byte strings to the terminal input parser one byte at a time and compares its two results
 * with tables: the keys it decodes and the Telnet bytes it wants sent back. The key table runs
 * through a single parser, so a row that left it in the middle of a sequence would show up in the
 * bytes that follow. The negotiation table takes a fresh parser for each row, because a parser
 * makes its Telnet offers just once.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_ansi.h"
#include "tavo_fixture.hpp"

namespace {

// Comparable as a whole, so a vector comparison catches a missing, extra or reordered key as well
// as a wrong modifier.
struct Key {
    uint8_t modifiers;
    uint8_t key;
    bool operator==(const Key&) const = default;
};

// One feed gives at most one key; a byte that only advances a sequence gives none. The parser
// keeps its state after the return, so a sequence left open here would go on in the next call's
// bytes.
std::vector<Key> keys_of(CliAnsiParser* parser, const std::string& bytes, bool timeout) {
    std::vector<Key> keys;
    for(char byte : bytes) {
        CliAnsiParserResult result = cli_ansi_parser_feed(parser, byte);
        if(result.is_done) keys.push_back({result.result.modifiers, result.result.key});
    }
    // Stands for silence after the last byte. A lone ESC could still begin Alt+x or an arrow, so
    // it becomes a key only here; an unfinished "\033[1" is dropped without one.
    if(timeout) {
        CliAnsiParserResult result = cli_ansi_parser_feed_timeout(parser);
        if(result.is_done) keys.push_back({result.result.modifiers, result.result.key});
    }
    return keys;
}

TEST(Ansi, SequencesBecomeKeys) {
    struct Case {
        const char* name;
        std::string bytes;
        bool timeout;
        std::vector<Key> keys;
    };
    // In the arrow sequences the number after the semicolon is one plus a bit mask: 2 gives 1
    // (Shift), 3 gives 2 (Alt), 5 gives 4 (Ctrl). An LF or NUL right after a CR belongs to the
    // same Enter, but a CR after an LF is a new one, so "\r\n" is one key and "\n\r" two. The NUL
    // row passes its length, as a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain letter", "a", false, {{CliModKeyNo, 'a'}}},
        {"lone ESC after the time-out", "\033", true, {{CliModKeyNo, CliKeyEsc}}},
        {"ESC ESC", "\033\033", false, {{CliModKeyNo, CliKeyEsc}}},
        {"Alt+x", "\033x", false, {{CliModKeyAlt, 'x'}}},
        {"arrow", "\033[A", false, {{CliModKeyNo, CliKeyUp}}},
        {"Ctrl+Right", "\033[1;5C", false, {{CliModKeyCtrl, CliKeyRight}}},
        {"Alt+Left", "\033[1;3D", false, {{CliModKeyAlt, CliKeyLeft}}},
        {"Shift+Right", "\033[1;2C", false, {{1, CliKeyRight}}},
        {"Delete consumed whole", "\033[3~z", false, {{CliModKeyNo, CliKeyUnrecognized}, {CliModKeyNo, 'z'}}},
        {"SS3 Home", "\033OH", false, {{CliModKeyNo, CliKeyHome}}},
        {"Telnet option and subnegotiation", "\xff\xfb\x01\xff\xfa\x18\x01\xff\xf0q", false, {{CliModKeyNo, 'q'}}},
        {"Telnet escaped IAC", "\xff\xffq", false, {{CliModKeyNo, 'q'}}},
        {"time-out inside a sequence", "\033[1", true, {}},
        {"Telnet interrupt is Ctrl-C", "\xff\xf4", false, {{CliModKeyNo, CliKeyETX}}},
        {"CR", "a\r", false, {{CliModKeyNo, 'a'}, {CliModKeyNo, CliKeyCR}}},
        {"LF alone", "a\n", false, {{CliModKeyNo, 'a'}, {CliModKeyNo, CliKeyCR}}},
        {"CR LF one Enter", "\r\n", false, {{CliModKeyNo, CliKeyCR}}},
        {"CR NUL one Enter", std::string("\r\0", 2), false, {{CliModKeyNo, CliKeyCR}}},
        {"two lines", "\r\n\r\n", false, {{CliModKeyNo, CliKeyCR}, {CliModKeyNo, CliKeyCR}}},
        {"LF CR two Enters", "\n\r", false, {{CliModKeyNo, CliKeyCR}, {CliModKeyNo, CliKeyCR}}},
        {"LF LF two Enters", "\n\n", false, {{CliModKeyNo, CliKeyCR}, {CliModKeyNo, CliKeyCR}}},
    };
    tavotest::run([&] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for(const Case& c : cases) {
            // No gtest trace on a core thread: its per-thread record outlives the test.
            EXPECT_EQ(keys_of(parser, c.bytes, c.timeout), c.keys) << c.name;
            // Had "\033[1" stayed open, this 'b' would be taken as its final byte and no plain
            // letter would come out.
            EXPECT_EQ(keys_of(parser, "b", false), (std::vector<Key>{{CliModKeyNo, 'b'}})) << c.name;  // back at the start
        }
        cli_ansi_parser_free(parser);
    });
}

// Collects the reply after every byte, which keeps the answers in order; the decoded keys are
// ignored. The longest reply a row expects is 12 bytes, so 16 hold it even if it came at once.
std::string reply_to(CliAnsiParser* parser, const std::string& bytes) {
    std::string reply;
    for(char byte : bytes) {
        cli_ansi_parser_feed(parser, byte);
        uint8_t part[16];
        const size_t size = cli_ansi_parser_take_reply(parser, part, sizeof(part));
        reply.append(reinterpret_cast<const char*>(part), size);
    }
    return reply;
}

// A Telnet server's side: offers once the peer has spoken Telnet, refuses what it does not do,
// and answers every timing mark.
TEST(Ansi, TelnetNegotiation) {
    const std::string offers = "\xff\xfb\x01\xff\xfb\x03";  // WILL ECHO, WILL SUPPRESS-GO-AHEAD
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply;
    };
    // A refusal mirrors the request: DO 0x18 gets WONT 0x18, WILL 0x1F gets DONT 0x1F. A request
    // for the state already in force gets no answer, so the three echo commands (off, off, on)
    // bring two replies.
    const Case cases[] = {
        {"a raw client gets nothing", "ls\r\n\x03", ""},
        {"an escaped 0xFF is data, not Telnet", "\xff\xff", ""},
        {"interrupt and timing mark", "\xff\xf4\xff\xfd\x06", offers + "\xff\xfb\x06"},
        {"acknowledged offers get no answer", "\xff\xfd\x01\xff\xfd\x03", offers},
        {"every timing mark is answered", "\xff\xfd\x06\xff\xfd\x06", offers + "\xff\xfb\x06\xff\xfb\x06"},
        {"other options refused", "\xff\xfd\x18\xff\xfb\x1f", offers + "\xff\xfc\x18\xff\xfe\x1f"},
        {"echo turned off and on", "\xff\xfe\x01\xff\xfe\x01\xff\xfd\x01", offers + "\xff\xfc\x01\xff\xfb\x01"},
        {"the peer's refusals need no answer", "\xff\xfc\x18", offers},
        {"subnegotiation", std::string("\xff\xfa\x18\x00xterm\xff\xf0", 11), offers},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            CliAnsiParser* parser = cli_ansi_parser_alloc();
            EXPECT_EQ(reply_to(parser, c.bytes), c.reply) << c.name;
            // An empty expected reply means the row held no Telnet command, so the offers are
            // still due: the timing mark below then brings 6 + 3 bytes, otherwise just its own 3.
            const std::string offered = c.reply.empty() ? offers : "";  // offers once, at the first command
            EXPECT_EQ(reply_to(parser, "\xff\xfd\x06"), offered + "\xff\xfb\x06") << c.name;
            cli_ansi_parser_free(parser);
        }
    });
}

}  // namespace
