#include "cli_ansi.h"

#include <stdlib.h>
#include <string.h>

namespace {
// Room for the offers and the answers one peer command can owe at most.
constexpr size_t telnet_reply_max = 16;
} // namespace

struct CliAnsiParser {
    CliAnsiParserState state;
    uint8_t modifiers;
    // Parameters of an ESC [ sequence: how many started, and the value of the second one.
    uint8_t parameter_count;
    uint16_t parameter;
    // The last key was a CR: an LF or NUL right after it belongs to the same Enter.
    bool after_cr;
    // Telnet, as the server side: the verb of the option command being read; whether the peer
    // has spoken Telnet (our offers go out then, never to a raw client); our options in force.
    uint8_t telnet_verb;
    bool telnet_peer;
    bool telnet_echo;
    bool telnet_sga;
    uint8_t reply[telnet_reply_max];
    uint8_t reply_size;
};

namespace {

constexpr uint8_t ansi_esc = 27;
constexpr uint8_t telnet_iac = 0xFF;
constexpr uint8_t telnet_se = 240;
constexpr uint8_t telnet_sb = 250;
constexpr uint8_t telnet_will = 251;
constexpr uint8_t telnet_wont = 252;
constexpr uint8_t telnet_do = 253;
constexpr uint8_t telnet_dont = 254;
constexpr uint8_t telnet_ip = 244;
constexpr uint8_t telnet_option_echo = 1;
constexpr uint8_t telnet_option_sga = 3;
constexpr uint8_t telnet_option_timing_mark = 6;
constexpr uint8_t ascii_nul = 0;
constexpr uint16_t ansi_parameter_max = 1000;

CliAnsiParserResult not_done() {
    return CliAnsiParserResult{false, {CliModKeyNo, CliKeyUnrecognized}};
}

CliAnsiParserResult done(CliAnsiParser* parser, uint8_t modifiers, uint8_t key) {
    parser->state = CliAnsiParserStateInitial;
    return CliAnsiParserResult{true, {modifiers, key}};
}

CliAnsiParserResult skipped(CliAnsiParser* parser) {
    parser->state = CliAnsiParserStateInitial;
    return not_done();
}

// ESC [ p1 ; p2 X: the modifier parameter is 1 plus the modifier bits (Shift 1, Alt 2, Ctrl 4,
// Meta 8). Keys other than the cursor keys (ESC [ 3 ~ and the like) are consumed unrecognised.
CliAnsiParserResult feed_csi(CliAnsiParser* parser, uint8_t byte) {
    if(byte >= '0' && byte <= '9') {
        if(parser->parameter_count == 0) parser->parameter_count = 1;
        if(parser->parameter_count == 2 && parser->parameter < ansi_parameter_max) {
            parser->parameter = static_cast<uint16_t>(parser->parameter * 10 + (byte - '0'));
        }
        return not_done();
    }
    if(byte == ';') {
        if(parser->parameter_count < 255) parser->parameter_count++;
        if(parser->parameter_count == 1) parser->parameter_count = 2;
        return not_done();
    }
    if(byte >= 0x20 && byte <= 0x3F) return not_done(); // other parameter and intermediate bytes
    if(byte >= 0x40 && byte <= 0x7E) {
        uint8_t modifiers = CliModKeyNo;
        if(parser->parameter_count == 2 && parser->parameter >= 1 && parser->parameter <= 16) {
            modifiers = static_cast<uint8_t>(parser->parameter - 1);
        }
        return done(parser, modifiers, cli_ansi_key_from_mnemonic(static_cast<char>(byte)));
    }
    // A control or non-ASCII byte breaks the sequence off; it is dropped with it.
    return done(parser, CliModKeyNo, CliKeyUnrecognized);
}

void telnet_reply(CliAnsiParser* parser, uint8_t verb, uint8_t option) {
    if(size_t(parser->reply_size) + 3 > telnet_reply_max) return; // the peer sends faster than the shell answers
    parser->reply[parser->reply_size++] = telnet_iac;
    parser->reply[parser->reply_size++] = verb;
    parser->reply[parser->reply_size++] = option;
}

// The first command of a peer shows it speaks Telnet: offer to echo and to suppress go-ahead, so
// that its lines are not shown twice (the shell echoes what it reads).
void telnet_offer_once(CliAnsiParser* parser) {
    if(parser->telnet_peer) return;
    parser->telnet_peer = true;
    parser->telnet_echo = true;
    parser->telnet_sga = true;
    telnet_reply(parser, telnet_will, telnet_option_echo);
    telnet_reply(parser, telnet_will, telnet_option_sga);
}

bool* telnet_own_option(CliAnsiParser* parser, uint8_t option) {
    if(option == telnet_option_echo) return &parser->telnet_echo;
    if(option == telnet_option_sga) return &parser->telnet_sga;
    return nullptr;
}

// Only echo and suppress go-ahead are ours to do; every other option is refused. A request for
// what is already in force gets no answer (RFC 854), except the timing mark (RFC 860), which is
// answered each time: the shell reads it only after the interrupt before it has been handled.
void telnet_negotiate(CliAnsiParser* parser, uint8_t verb, uint8_t option) {
    bool* own = telnet_own_option(parser, option);
    switch(verb) {
    case telnet_do:
        if(option == telnet_option_timing_mark) {
            telnet_reply(parser, telnet_will, option);
        } else if(!own) {
            telnet_reply(parser, telnet_wont, option);
        } else if(!*own) {
            *own = true;
            telnet_reply(parser, telnet_will, option);
        }
        break;
    case telnet_dont:
        if(own && *own) {
            *own = false;
            telnet_reply(parser, telnet_wont, option);
        }
        break;
    case telnet_will:
        telnet_reply(parser, telnet_dont, option);
        break;
    default: // WONT: the peer's options are never on
        break;
    }
}

CliAnsiParserResult feed_telnet(CliAnsiParser* parser, uint8_t byte) {
    switch(parser->state) {
    case CliAnsiParserStateTelnetCommand:
        if(byte == telnet_iac) return skipped(parser); // an escaped 0xFF data byte
        telnet_offer_once(parser);
        if(byte == telnet_sb) {
            parser->state = CliAnsiParserStateTelnetSubnegotiation;
            return not_done();
        }
        if(byte >= telnet_will && byte <= telnet_dont) {
            parser->telnet_verb = byte;
            parser->state = CliAnsiParserStateTelnetOption;
            return not_done();
        }
        // Interrupt Process is the Telnet client's Ctrl-C.
        if(byte == telnet_ip) return done(parser, CliModKeyNo, CliKeyETX);
        return skipped(parser); // another two-byte command
    case CliAnsiParserStateTelnetOption:
        telnet_negotiate(parser, parser->telnet_verb, byte);
        return skipped(parser);
    case CliAnsiParserStateTelnetSubnegotiation:
        if(byte == telnet_iac) parser->state = CliAnsiParserStateTelnetSubnegotiationIac;
        return not_done();
    default: // SubnegotiationIac
        if(byte == telnet_se) return skipped(parser);
        parser->state = CliAnsiParserStateTelnetSubnegotiation;
        return not_done();
    }
}

} // namespace

CliAnsiParser* cli_ansi_parser_alloc(void) {
    return static_cast<CliAnsiParser*>(calloc(1, sizeof(CliAnsiParser)));
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    free(parser);
}

CliKey cli_ansi_key_from_mnemonic(char letter) {
    switch(letter) {
    case 'A':
        return CliKeyUp;
    case 'B':
        return CliKeyDown;
    case 'C':
        return CliKeyRight;
    case 'D':
        return CliKeyLeft;
    case 'F':
        return CliKeyEnd;
    case 'H':
        return CliKeyHome;
    default:
        return CliKeyUnrecognized;
    }
}

// Line ends as terminals, nc and Telnet send them: CR, LF, CR LF and CR NUL are each one Enter.
CliAnsiParserResult feed_line_end(CliAnsiParser* parser, uint8_t byte, bool after_cr) {
    if(byte == CliKeyCR) {
        parser->after_cr = true;
        return done(parser, CliModKeyNo, CliKeyCR);
    }
    if(after_cr && (byte == CliKeyLF || byte == ascii_nul)) return not_done();
    return done(parser, CliModKeyNo, CliKeyCR);
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char character) {
    const uint8_t byte = static_cast<uint8_t>(character);
    const bool after_cr = parser->after_cr;
    parser->after_cr = false;
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == CliKeyCR || byte == CliKeyLF || (after_cr && byte == ascii_nul)) {
            return feed_line_end(parser, byte, after_cr);
        }
        if(byte == ansi_esc) {
            parser->state = CliAnsiParserStateEscape;
            return not_done();
        }
        if(byte == telnet_iac) {
            parser->state = CliAnsiParserStateTelnetCommand;
            return not_done();
        }
        return done(parser, CliModKeyNo, byte);
    case CliAnsiParserStateEscape:
        if(byte == ansi_esc) return done(parser, CliModKeyNo, CliKeyEsc);
        if(byte == '[') {
            parser->state = CliAnsiParserStateEscapeBrace;
            parser->parameter_count = 0;
            parser->parameter = 0;
            return not_done();
        }
        if(byte == 'O') {
            parser->state = CliAnsiParserStateEscapeO;
            return not_done();
        }
        return done(parser, CliModKeyAlt, byte);
    case CliAnsiParserStateEscapeBrace:
        return feed_csi(parser, byte);
    case CliAnsiParserStateEscapeO:
        return done(parser, CliModKeyNo, cli_ansi_key_from_mnemonic(static_cast<char>(byte)));
    default:
        return feed_telnet(parser, byte);
    }
}

bool cli_ansi_parser_in_telnet(const CliAnsiParser* parser) {
    return parser->state >= CliAnsiParserStateTelnetCommand;
}

size_t cli_ansi_parser_take_reply(CliAnsiParser* parser, uint8_t* buffer, size_t size) {
    const size_t taken = parser->reply_size < size ? parser->reply_size : size;
    memcpy(buffer, parser->reply, taken);
    memmove(parser->reply, parser->reply + taken, parser->reply_size - taken);
    parser->reply_size = static_cast<uint8_t>(parser->reply_size - taken);
    return taken;
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    if(lone_escape) return CliAnsiParserResult{true, {CliModKeyNo, CliKeyEsc}};
    return not_done();
}
