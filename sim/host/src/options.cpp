// The command line, parsed with getopt_long: options take their value as the next word or after
// "=" (--board=DIR); abbreviations are refused, so the reset's argument filter sees full names.
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>

namespace sim::host {
namespace {

// Turns the command line into an Options and builds the --help text, both from the one table
// kOptions. options_parse derives getopt_long's own table from it in the same order, so the index
// that getopt_long reports selects the entry whose apply callback checks and stores the value. The
// first failure ends the parse with one line in *error, and fields set before it stay changed. The
// rule that joins two options is checked after the loop, when the order of the words no longer
// matters.
struct Option {
    const char* name;        // without the leading "--"
    const char* value_name;  // nullptr: the option takes no value
    const char* help;        // lines after the first are indented to the help column
    std::function<bool(Options&, const std::string& value, std::string* error)> apply;
};

// Lets a switch's callback be a single return: the field is picked by pointer to member, and the
// constant true means that a switch cannot fail.
bool set_flag(bool Options::*field, Options& o) {
    o.*field = true;
    return true;
}

// Catches an empty value, as in --board=, which getopt_long accepts. Callers have already stored
// the value by then; the false result stops the parse.
bool needs_value(const std::string& v, const char* what, std::string* error) {
    if (v.empty()) *error = what;
    return !v.empty();
}

const Option kOptions[] = {
    {"board", "DIR", "board folder (default build/board)", [](Options& o, const std::string& v, std::string* error) {
         o.board = v;
         return needs_value(v, "--board needs a folder", error);
     }},
    {"fresh", nullptr, "start from a new board, as from the factory",
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::fresh, o); }},
    {"blank-card", nullptr, "with --fresh: an unformatted card",
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::blank_card, o); }},
    // The last of --window and --headless wins.
    {"window", nullptr,
     "the window: both displays, keyboard for the keys, the speaker\n(the default when the host has a display)",
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::window, o); }},
    {"headless", nullptr, "no window", [](Options& o, const std::string&, std::string*) {
         o.window = false;
         return true;
     }},
    {"virtual-time", nullptr, "simulated time jumps over idle periods",
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::virtual_time, o); }},
    {"console", "pty", "the serial console on a pseudo-terminal (default: stdout)",
     [](Options& o, const std::string& v, std::string* error) {
         if (v != "pty" && v != "stdout") {
             *error = "--console takes pty or stdout, not '" + v + "'";
             return false;
         }
         o.console_pty = v == "pty";
         return true;
     }},
    {"control", "PATH",
     "the control socket (relative paths are in the board folder;\ndefault control.sock, none: no socket)",
     [](Options& o, const std::string& v, std::string* error) {
         // The word none becomes an empty path, which main takes as no socket. The check below
         // therefore tests v and not o.control, which may rightly be empty.
         o.control = v == "none" ? "" : v;
         // With virtual time, main holds the clock from the start when this is set, so none has to
         // clear it: a held board waits for commands that come through the socket.
         o.control_given = v != "none";
         return needs_value(v, "--control needs a socket path or none", error);
     }},
    {"usb", "MODE", "the USB host PC's network: slirp (default), tap:NAME (root) or off",
     [](Options& o, const std::string& v, std::string* error) { return usb_network_parse_mode(v, &o.usb, error); }},
    {"usb-forward", "LIST",
     "with slirp, 127.0.0.1 ports forwarded to the device: HOST:DEVICE,...\n(default 8080:80,2323:23; auto: free ports, printed)",
     [](Options& o, const std::string& v, std::string* error) {
         // For auto the list stays unparsed here, and main picks the ports after the parse. An
         // explicit list later on the line sets this back to false, so the last --usb-forward
         // decides.
         o.usb_forward_auto = v == "auto";
         return o.usb_forward_auto || usb_network_parse_forwards(v, &o.usb, error);
     }},
    {"pcap", "FILE", "capture the USB network's frames", [](Options& o, const std::string& v, std::string* error) {
         o.usb.pcap = v;
         return needs_value(v, "--pcap needs a file", error);
     }},
    {"radio-config", "FILE", "the coprocessor's Wi-Fi access points (JSON; default: a built-in set)",
     [](Options& o, const std::string& v, std::string* error) {
         o.radio_config = v;
         return needs_value(v, "--radio-config needs a JSON file", error);
     }},
    {"wifi-forward", "LIST",
     "127.0.0.1 ports forwarded over Wi-Fi: HOST:DEVICE,...\n(default 8081:80,2324:23; auto: free ports, printed)",
     [](Options& o, const std::string& v, std::string* error) {
         o.wifi_forward_auto = v == "auto";
         if (o.wifi_forward_auto) return true;
         // Parsed into a throwaway just to check the list. What is kept is the text, which main
         // hands to the radio model as its --forward argument.
         UsbNetworkOptions check;
         if (!usb_network_parse_forwards(v, &check, error)) {
             *error = "--wifi-forward takes HOST:DEVICE port pairs separated by commas, not '" + v + "'";
             return false;
         }
         o.wifi_forward = v;
         return true;
     }},
    {"audio-out", "FILE", "record the speaker as a 16-bit mono WAV file",
     [](Options& o, const std::string& v, std::string* error) {
         o.audio_out = v;
         return needs_value(v, "--audio-out needs a WAV file", error);
     }},
    {"rng-seed", "N",
     "the random number generator's words from seed N (0 to 2^64-1) and\nthe boot, not host entropy: a virtual-time run repeats exactly",
     [](Options& o, const std::string& v, std::string* error) {
         uint64_t seed = 0;
         // All of the text must be used up: 12x stops at the x, so end falls short and the value
         // is refused. 18446744073709551616 is one too large and sets failed. A minus sign is
         // refused too, as the type is unsigned.
         const auto [end, failed] = std::from_chars(v.data(), v.data() + v.size(), seed);
         if (v.empty() || failed != std::errc() || end != v.data() + v.size()) {
             *error = "--rng-seed takes a number from 0 to 18446744073709551615, not '" + v + "'";
             return false;
         }
         o.rng_seed = seed;
         return true;
     }},
    {"halt-wait", nullptr, "after a crash stay halted for a debugger instead of exiting",
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::halt_wait, o); }},
    {"version", nullptr, "the firmware's version record",
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::version, o); }},
    {"help", nullptr, "this text (also -h)",
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::help, o); }},
};

constexpr int kOptionCount = int(std::size(kOptions));

std::string synopsis(const Option& o) {
    std::string s = std::string("--") + o.name;
    if (o.value_name) s += std::string(" ") + o.value_name;
    return s;
}

std::string make_usage() {
    size_t width = 0;
    for (const Option& o : kOptions) width = std::max(width, synopsis(o).size());
    // The help column: two spaces, the widest synopsis, two more. The widest is --wifi-forward
    // LIST with 19 characters, so help starts after 23; --board DIR has 11 and is padded with 19 -
    // 11 + 2 = 10 spaces.
    const std::string indent(2 + width + 2, ' ');
    std::string text = "usage: zelkora-sim [options]\n";
    for (const Option& o : kOptions) {
        std::string first = synopsis(o);
        text += "  " + first + std::string(width - first.size() + 2, ' ');
        for (char c : std::string_view(o.help)) text += c == '\n' ? "\n" + indent : std::string(1, c);
        text += '\n';
    }
    return text;
}

// The name part of the option word at argv[at], as the user typed it.
std::string_view option_word(const std::vector<char*>& argv, int at) {
    std::string_view word = argv[at];
    // Without an '=' find gives npos and the whole word is returned; --board=DIR gives --board.
    return word.substr(0, word.find('='));
}

// getopt_long's answer for an option word it could not take, as one line naming it.
std::string refusal(int code, std::string_view option) {
    const std::string word(option);
    if (code == ':') return word + " needs a value";
    for (const Option& o : kOptions) {
        // A switch given a value, such as --fresh=1, ends here: getopt_long knows the name and
        // leaves optopt at the table's val, 0. An unknown long name leaves 0 as well but matches
        // no entry.
        if (optopt == 0 && !o.value_name && word == std::string("--") + o.name) return word + " takes no value";
    }
    // A nonzero optopt is the letter of a short option, so -x is reported as -x even when it stood
    // in a group of letters.
    if (optopt != 0 && optopt < 256) return std::string("unknown option -") + char(optopt);
    return "unknown option " + word;
}

}  // namespace

const char* options_usage() {
    // Built on the first call and kept, so the returned pointer stays valid.
    static const std::string text = make_usage();
    return text.c_str();
}

bool options_parse(const std::vector<std::string>& args, Options* options, std::string* error) {
    std::vector<std::string> words = args;
    // getopt_long takes word 0 for the program's name and skips it, so the arguments have to start
    // at 1.
    words.insert(words.begin(), "zelkora-sim");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<option> table;
    // A null flag with val 0 makes getopt_long return 0 for a matched long option; which one it
    // was comes only from index.
    for (const Option& o : kOptions) table.push_back({o.name, o.value_name ? required_argument : no_argument, nullptr, 0});
    table.push_back({nullptr, 0, nullptr, 0});

    optind = 0;  // a full re-initialisation of getopt's state
    opterr = 0;
    for (;;) {
        int index = -1;
        // Has to be read before the call, which moves optind past the option and its value: for
        // --board DIR from 1 to 3. The max covers the first round, when optind is still 0.
        const int at = std::max(optind, 1);  // the word getopt_long reads next
        // The '+' stops at the first word that is not an option instead of moving it behind the
        // others. The ':' reports a missing value as ':' rather than '?', which refusal relies on.
        const int code = getopt_long(int(words.size()), argv.data(), "+:h", table.data(), &index);
        if (code == -1) break;
        // Only -h gives this code; --help goes through the table like the other long options.
        if (code == 'h') {
            options->help = true;
            continue;
        }
        if (code != 0 || index < 0 || index >= kOptionCount) {
            *error = refusal(code, option_word(argv, at));
            return false;
        }
        const Option& o = kOptions[index];
        // getopt_long takes unambiguous abbreviations; the full name is asked for.
        if (option_word(argv, at) != std::string("--") + o.name) {
            *error = "unknown option " + std::string(option_word(argv, at));
            return false;
        }
        // optarg is null for a switch, and a std::string cannot be made from null.
        if (!o.apply(*options, optarg ? optarg : "", error)) return false;
    }
    // The loop also ends at the first plain word, so in "--fresh foo --window" foo is refused and
    // --window is never read.
    if (optind < int(words.size())) {
        *error = "unexpected argument '" + words[optind] + "'";
        return false;
    }
    if (options->blank_card && !options->fresh) {
        *error = "--blank-card needs --fresh (an existing card is never replaced)";
        return false;
    }
    return true;
}

}  // namespace sim::host
