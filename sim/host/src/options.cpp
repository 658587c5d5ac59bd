// Options take their value as the next word or after "=" (--board=DIR).
#include "options.hpp"

#include <functional>
#include <string_view>

namespace sim::host {
namespace {

struct Option {
    std::string_view name;
    bool takes_value;
    std::function<bool(Options&, const std::string& value, std::string* error)> apply;
};

bool set_flag(bool Options::*field, Options& o) {
    o.*field = true;
    return true;
}

const Option kOptions[] = {
    {"--board", true, [](Options& o, const std::string& v, std::string* error) {
         if (v.empty()) {
             *error = "--board needs a folder";
             return false;
         }
         o.board = v;
         return true;
     }},
    {"--fresh", false, [](Options& o, const std::string&, std::string*) { return set_flag(&Options::fresh, o); }},
    {"--blank-card", false, [](Options& o, const std::string&, std::string*) { return set_flag(&Options::blank_card, o); }},
    // The last of --window and --headless wins.
    {"--window", false, [](Options& o, const std::string&, std::string*) { return set_flag(&Options::window, o); }},
    {"--headless", false, [](Options& o, const std::string&, std::string*) {
         o.window = false;
         return true;
     }},
    {"--virtual-time", false,
     [](Options& o, const std::string&, std::string*) { return set_flag(&Options::virtual_time, o); }},
    {"--console", true, [](Options& o, const std::string& v, std::string* error) {
         if (v != "pty" && v != "stdout") {
             *error = "--console takes pty or stdout, not '" + v + "'";
             return false;
         }
         o.console_pty = v == "pty";
         return true;
     }},
    {"--control", true, [](Options& o, const std::string& v, std::string* error) {
         if (v.empty()) {
             *error = "--control needs a socket path";
             return false;
         }
         o.control = v;
         return true;
     }},
    {"--usb", true, [](Options& o, const std::string& v, std::string* error) {
         return usb_network_parse_mode(v, &o.usb, error);
     }},
    {"--usb-forward", true, [](Options& o, const std::string& v, std::string* error) {
         return usb_network_parse_forwards(v, &o.usb, error);
     }},
    {"--radio-config", true, [](Options& o, const std::string& v, std::string* error) {
         if (v.empty()) {
             *error = "--radio-config needs a JSON file";
             return false;
         }
         o.radio_config = v;
         return true;
     }},
    {"--wifi-forward", true, [](Options& o, const std::string& v, std::string* error) {
         UsbNetworkOptions check;
         if (!usb_network_parse_forwards(v, &check, error)) {
             *error = "--wifi-forward takes HOST:DEVICE port pairs separated by commas, not '" + v + "'";
             return false;
         }
         o.wifi_forward = v;
         return true;
     }},
    {"--pcap", true, [](Options& o, const std::string& v, std::string* error) {
         if (v.empty()) {
             *error = "--pcap needs a file";
             return false;
         }
         o.usb.pcap = v;
         return true;
     }},
    {"--audio-out", true, [](Options& o, const std::string& v, std::string* error) {
         if (v.empty()) {
             *error = "--audio-out needs a WAV file";
             return false;
         }
         o.audio_out = v;
         return true;
     }},
    {"--halt-wait", false, [](Options& o, const std::string&, std::string*) { return set_flag(&Options::halt_wait, o); }},
    {"--help", false, [](Options& o, const std::string&, std::string*) { return set_flag(&Options::help, o); }},
};

}  // namespace

const char* options_usage() {
    return "usage: zelkora-sim [options]\n"
           "  --board DIR        board folder (default build/board)\n"
           "  --fresh            start from a new board, as from the factory\n"
           "  --blank-card       with --fresh: an unformatted card\n"
           "  --window           the window: both displays, keyboard for the keys, the speaker\n"
           "                     (the default when the host has a display)\n"
           "  --headless         no window\n"
           "  --virtual-time     simulated time jumps over idle periods\n"
           "  --console pty      the serial console on a pseudo-terminal (default: stdout)\n"
           "  --control PATH     the control socket (relative paths are in the board folder)\n"
           "  --usb MODE         the USB host PC's network: slirp (default), tap:NAME (root) or off\n"
           "  --usb-forward LIST with slirp, 127.0.0.1 ports forwarded to the device: HOST:DEVICE,...\n"
           "                     (default 8080:80,2323:23)\n"
           "  --pcap FILE        capture the USB network's frames\n"
           "  --radio-config FILE the coprocessor's Wi-Fi access points (JSON; default: a built-in set)\n"
           "  --wifi-forward LIST 127.0.0.1 ports forwarded over Wi-Fi: HOST:DEVICE,... (default 8081:80,2324:23)\n"
           "  --audio-out FILE   record the speaker as a 16-bit mono WAV file\n"
           "  --halt-wait        after a crash stay halted for a debugger instead of exiting\n"
           "  --help             this text\n";
}

bool options_parse(const std::vector<std::string>& args, Options* options, std::string* error) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        size_t eq = arg.find('=');
        std::string_view name = std::string_view(arg).substr(0, eq);
        const Option* option = nullptr;
        for (const Option& o : kOptions) {
            if (o.name == name) option = &o;
        }
        if (!option) {
            *error = arg.rfind("--", 0) == 0 ? "unknown option " + std::string(name)
                                              : "unexpected argument '" + arg + "'";
            return false;
        }
        std::string value;
        if (eq != std::string::npos) {
            if (!option->takes_value) {
                *error = std::string(name) + " takes no value";
                return false;
            }
            value = arg.substr(eq + 1);
        } else if (option->takes_value) {
            if (i + 1 >= args.size()) {
                *error = std::string(name) + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (!option->apply(*options, value, error)) return false;
    }
    if (options->blank_card && !options->fresh) {
        *error = "--blank-card needs --fresh (an existing card is never replaced)";
        return false;
    }
    return true;
}

}  // namespace sim::host
