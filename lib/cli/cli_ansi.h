/* Key bytes from an ANSI/VT100 terminal turned into key combinations. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef enum {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;

typedef struct {
    uint8_t modifiers; /* CliModKey bits; Shift (1) matches no key table row */
    uint8_t key;       /* CliKey, or a printable character's code */
} CliKeyCombo;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    /* ESC [: parameters until the final byte, the whole sequence consumed. */
    CliAnsiParserStateEscapeBrace = 2,
    /* ESC O: one final byte. */
    CliAnsiParserStateEscapeO = 3,
    /* Telnet IAC: command, option, subnegotiation; stripped. */
    CliAnsiParserStateTelnetCommand = 4,
    CliAnsiParserStateTelnetOption = 5,
    CliAnsiParserStateTelnetSubnegotiation = 6,
    CliAnsiParserStateTelnetSubnegotiationIac = 7,
} CliAnsiParserState;

typedef struct CliAnsiParser CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte);
/* The Telnet negotiation bytes the parser owes the peer since the last call (up to size);
 * none until the peer has sent a Telnet command itself. */
size_t cli_ansi_parser_take_reply(CliAnsiParser* parser, uint8_t* buffer, size_t size);
/* Inside a Telnet command (after its IAC). */
bool cli_ansi_parser_in_telnet(const CliAnsiParser* parser);
/* No byte followed within the escape time-out: a lone ESC is the Esc key. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
CliKey cli_ansi_key_from_mnemonic(char letter);

#ifdef __cplusplus
}
#endif
