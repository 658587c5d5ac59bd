#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_ansi.h"
#include "tavo_fixture.hpp"

namespace {

struct Key {
    uint8_t modifiers;
    uint8_t key;
    bool operator==(const Key&) const = default;
};

std::vector<Key> keys_of(CliAnsiParser* parser, const std::string& bytes, bool timeout) {
    std::vector<Key> keys;
    for(char byte : bytes) {
        CliAnsiParserResult result = cli_ansi_parser_feed(parser, byte);
        if(result.is_done) keys.push_back({result.result.modifiers, result.result.key});
    }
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
            EXPECT_EQ(keys_of(parser, "b", false), (std::vector<Key>{{CliModKeyNo, 'b'}})) << c.name;  // back at the start
        }
        cli_ansi_parser_free(parser);
    });
}

}  // namespace
