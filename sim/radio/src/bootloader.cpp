/*
 * Plays a serial boot menu as a state machine fed one character at a time. input() drops what
 * comes at the wrong rate, then key() moves through the prompt, speed and slot states, or
 * kermit_byte() feeds a receiver whose finished file is written to disk. Replies pass through
 * send_bytes(), which lines them up in simulated time with line_free_ns_. Delayed steps run from
 * chip_.after() and first check state_ or generation_, since a key or a reset may have come in
 * between. boot() starts a run and reset() ends it, and both leave the settings made through
 * control() alone.
 */
#include "bootloader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace sim::radio {
namespace {

constexpr uint32_t kBootBaud = 115200;
// A fraction of the current rate: at 115200 baud a character may be off by up to 3456 baud.
constexpr double kRateTolerance = 0.03;
constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint64_t kBurstGapNs = 2 * kNsPerMs;
constexpr uint64_t kPromptDelayNs = 20 * kNsPerMs;
constexpr uint64_t kSwitchNs = 5 * kNsPerMs;
// Once this many keys are kept, later ones are left out, so the record shows the beginning;
// kPacketsKept works the same way.
constexpr size_t kKeysKept = 256;
constexpr size_t kPacketsKept = 4096;
constexpr const char* kVersion = "BootLoader Version 1.0.0-sim";
// The never-ending prompt: its start, then this filler again and again, one burst at a time.
constexpr const char* kEndlessStart = "\r\nEnter ";
constexpr const char* kEndlessFiller = "and enter and enter again ";
// A minimum, since whole fillers are appended: three of 26 characters make a burst of 78.
constexpr size_t kEndlessBurst = 64;
constexpr const char* kMenu =
    "\r\nB Burn NWP Firmware\r\n4 Burn M4 Firmware\r\nb Change UART Baud Rate\r\n\r\nEnter Next Command\r\n";
constexpr const char* kSpeedMenu = "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n";

// 0 stands for a key that is not in the speed menu.
uint32_t speed_of(uint8_t key) {
    switch (key) {
    case '0': return 9600;
    case '1': return 38400;
    case '2': return 230400;
    case '3': return 460800;
    case '4': return 921600;
    case '5': return 115200;
    default: return 0;
    }
}

template <typename T>
bool parse(const std::string& text, T* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Settings, faults and the records of keys and packets carry over from the run before. A
// line_free_ns_ of 0 means nothing has been sent yet, so the first reply needs no pause before it.
void Bootloader::boot() {
    state_ = State::Leader;
    baud_ = kBootBaud;
    line_free_ns_ = 0;
    leaders_ = 0;
    receiver_.reset();
    stalled_ = false;
    const uint64_t generation = ++generation_;
    chip_.after(kPromptDelayNs, [this, generation] {
        // A 'U' typed before the prompt is due has already moved the state on, and the prompt is
        // then left out. The generation check covers a reset and new boot within the delay, where
        // the state alone would look right.
        if (state_ != State::Leader || generation != generation_) return;
        if (fault_ == Fault::Endless) {
            send(kEndlessStart);
            return endless_prompt(generation);
        }
        send("\r\nEnter 'U' to start\r\n");
    });
}

// Off makes input() ignore everything, and the new generation stops the prompt work still
// scheduled.
void Bootloader::reset() {
    state_ = State::Off;
    receiver_.reset();
    stalled_ = false;
    generation_++;
}

// The prompt goes on as long as the chip runs, each burst once the line has carried the one before.
void Bootloader::endless_prompt(uint64_t generation) {
    std::string text;
    while (text.size() < kEndlessBurst) text += kEndlessFiller;
    send_bytes({text.begin(), text.end()}, true);
    const uint64_t now = chip_.now();
    // The times are unsigned, so a line that is already free has to give 0 here and not a wrapped
    // difference.
    chip_.after(line_free_ns_ > now ? line_free_ns_ - now : 0, [this, generation] {
        if (generation == generation_ && state_ != State::Off) endless_prompt(generation);
    });
}

// Noise of the line's worth: every byte value, framing bytes and NULs among them.
std::vector<uint8_t> Bootloader::garbage(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        // Unsigned arithmetic wraps as intended, and the byte comes from bits 16 to 23. Starting
        // from seed 1 the first byte is 0xC6, and since control() puts the seed back to 1 with
        // each fault command, a test sees the same noise every time.
        garbage_seed_ = garbage_seed_ * 1103515245u + 12345u;
        b = uint8_t(garbage_seed_ >> 16);
    }
    return bytes;
}

void Bootloader::send(std::string_view text) { send_bytes({text.begin(), text.end()}); }

// One burst, after what the line still carries and a pause, so each reply arrives on its own
// (`continued`: right behind it, as one text).
void Bootloader::send_bytes(std::vector<uint8_t> bytes, bool continued) {
    // A suppressed reply takes no line time either, because line_free_ns_ is left as it was.
    if (silent_ || stalled_ || bytes.empty()) return;
    // The noise has the length of the real reply, so the timing stays the same.
    if (fault_ == Fault::Garbage) bytes = garbage(bytes.size());
    const uint64_t gap = continued ? 0 : kBurstGapNs;
    uint64_t at = std::max(chip_.now(), line_free_ns_ ? line_free_ns_ + gap : 0);
    // Ten bit times per character, for the start bit, eight data bits and the stop bit: 24
    // characters at 115200 baud take 2'083'333 ns. The rate is the one in force now, so a reply
    // queued before a speed change keeps the old one.
    line_free_ns_ = at + uint64_t(bytes.size()) * 10 * 1'000'000'000ull / baud_;
    chip_.send(at, baud_, std::move(bytes));
}

// Keys are accepted from now on, although the text follows 2 ms later. If a key has left the menu
// by then, the text is skipped.
void Bootloader::menu() {
    state_ = State::Menu;
    chip_.after(kBurstGapNs, [this] {
        if (state_ == State::Menu) send(kMenu);
    });
}

void Bootloader::input(uint8_t byte, uint32_t baud) {
    // Only a new boot leads out of SpeedDead.
    if (state_ == State::Off || state_ == State::SpeedDead) return;
    // A character at another rate is noise on this line.
    if (std::fabs(double(baud) - baud_) > kRateTolerance * baud_) return;
    // Kermit characters are not put in keys_; kermit_byte() records whole packets instead.
    if (state_ == State::Kermit) return kermit_byte(byte);
    // Recorded before it is judged, so keys that the current state ignores are in the log too.
    if (keys_.size() < kKeysKept) keys_.push_back(byte);
    key(byte);
}

void Bootloader::key(uint8_t byte) {
    switch (state_) {
    case State::Leader:
        if (fault_ == Fault::Endless) return;  // still printing its prompt
        if (byte != 'U') {
            send("\r\nEnter 'U' to start\r\n");
            return;
        }
        send(std::string("\r\n") + kVersion + "\r\n");
        menu();
        return;
    case State::Menu:
        // A 'U' left over from the leader phase gets no answer here, while other unknown keys are
        // refused and the menu is shown again.
        if (byte == 'b') {
            state_ = State::SpeedMenu;
            send(kSpeedMenu);
        } else if (byte == 'B' || byte == '4') {
            // Kept for later: it decides whether slot 0 is allowed, which prompt is sent and what
            // the image file is called.
            nwp_ = byte == 'B';
            state_ = State::Slot;
            send(nwp_ ? "\r\nEnter Wireless Image No(0-f) " : "\r\nEnter M4 Image No(1-f) ");
        } else if (byte != 'U') {
            send("\r\nInvalid command\r\n");
            menu();
        }
        return;
    case State::SpeedMenu: return speed_key(byte);
    case State::SpeedLeader:
        if (byte != 'U') return;
        // Leaders are counted as they arrive, not when answered. A second 'U' within the 5 ms
        // therefore confirms the speed at once, and the pending echo is dropped because the state
        // is then Menu.
        if (++leaders_ == 1) {
            // The chip takes a moment to switch its own rate before it answers at the new one.
            chip_.after(kSwitchNs, [this] {
                if (state_ == State::SpeedLeader) send_bytes({'U'});
            });
        } else if (leaders_ == 2) {
            send("\r\nBaud Rate was updated successfully!\r\n");
            menu();
        }
        return;
    case State::Slot: return slot_key(byte);
    default: return;
    }
}

void Bootloader::speed_key(uint8_t byte) {
    uint32_t rate = speed_of(byte);
    if (!rate) {
        send("\r\nInvalid command\r\n");
        return menu();
    }
    // Takes effect at once: input() now expects characters at the new rate. With the default limit
    // of 921600 every speed in the menu can be reached; after "baud-max 460800", key 4 ends in
    // SpeedDead.
    baud_ = rate;
    leaders_ = 0;
    // Above what the line carries the chip hears only noise and is heard as noise.
    state_ = rate > baud_max_ ? State::SpeedDead : State::SpeedLeader;
}

void Bootloader::slot_key(uint8_t byte) {
    // Capital A to F are refused, and '0' is a valid slot only for the NWP image.
    bool hex = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
    if (!hex || (!nwp_ && byte == '0')) {
        send("\r\nInvalid image number\r\n");
        return menu();
    }
    slot_ = char(byte);
    state_ = State::Kermit;
    // Each transfer gets a fresh receiver, built from the settings as the tester last left them.
    // It exists for as long as the state is Kermit, which kermit_byte() relies on when it uses the
    // pointer unchecked.
    receiver_ = std::make_unique<KermitReceiver>(kermit_settings_);
    send(nwp_ ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps) ");
}

void Bootloader::kermit_byte(uint8_t byte) {
    std::vector<uint8_t> reply;
    // The receiver keeps its own packet list and is dropped after the transfer, so whatever this
    // character added is copied to the record that outlives it.
    size_t before = receiver_->packets().size();
    receiver_->byte(byte, &reply);
    for (size_t i = before; i < receiver_->packets().size() && packets_.size() < kPacketsKept; i++) {
        packets_.push_back(receiver_->packets()[i]);
    }
    // It stops in the middle of the transfer and answers nothing until its next reset.
    if (stall_after_ && receiver_->packets().size() >= stall_after_) stalled_ = true;
    // An answer of noise that starts as a packet does, so the sender reads into it.
    if (fault_ == Fault::GarbageKermit && !reply.empty()) {
        reply = garbage(reply.size());
        reply[0] = 0x01;
    }
    // stalled_ is already set at this point, so with "stall 5" the fifth packet itself goes
    // unanswered.
    send_bytes(std::move(reply));
    if (receiver_->state() == KermitReceiver::State::Failed) {
        receiver_.reset();
        send("\r\nUpgradation Failed\r\n");
        return menu();
    }
    if (receiver_->state() != KermitReceiver::State::Done) return;
    // Keys that arrive while the verdict is pending are recorded but do nothing.
    state_ = State::Installing;
    // Has to come before the receiver is released, because store_image() reads the file from it.
    // With a failing verdict set, nothing is written at all.
    bool stored = !fail_verdict_ && store_image();
    receiver_.reset();
    // The outcome is captured by value, as the receiver is gone by the time this runs. A reset in
    // the meantime changes the state, and no verdict is sent.
    chip_.after(verdict_delay_ns_, [this, stored] {
        if (state_ != State::Installing) return;
        send(stored ? "\r\nUpgradation Successful\r\n" : "\r\nUpgradation Failed\r\n");
        menu();
    });
}

// Slot 3 of the M4 kind becomes image-mcu-3.rps. An earlier image in the same slot is truncated on
// opening, an empty image leaves an empty file, and a short write counts as a failure, which the
// sender then sees as a failed upgrade.
bool Bootloader::store_image() {
    std::string path = dir_ + "/image-" + (nwp_ ? "nwp-" : "mcu-") + slot_ + ".rps";
    const std::vector<uint8_t>& image = receiver_->file();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = image.empty() || pwrite(fd, image.data(), image.size(), 0) == ssize_t(image.size());
    close(fd);
    if (!ok) fprintf(stderr, "zelkora-radio: cannot write %s\n", path.c_str());
    return ok;
}

std::string Bootloader::control(const std::vector<std::string>& words) {
    static const char* const kUsage =
        "error: usage: bootloader status|log [clear]|silent|live|baud-max BAUD|nak EVERY|"
        "stall AFTER|fault none|bad-check|bad-seq|garbage|garbage-kermit|endless|lengths MAXL MAXLX|"
        "verdict ok|fail [MS]";
    if (words.size() < 2) return kUsage;
    const std::string& what = words[1];
    if (words.size() == 2 && what == "status") {
        // Indexed by the numeric value of State, so the names have to keep the order of that enum.
        static const char* const kStates[] = {"off",  "leader", "menu",   "speed-menu", "speed-dead",
                                              "speed-leader", "slot", "kermit", "installing"};
        return std::string("ok state=") + kStates[int(state_)] + " baud=" + std::to_string(baud_);
    }
    if (what == "log" && (words.size() == 2 || (words.size() == 3 && words[2] == "clear"))) {
        if (words.size() == 3) {
            keys_.clear();
            packets_.clear();
            return "ok";
        }
        std::string reply = "ok keys=";
        char hex[4];
        for (uint8_t k : keys_) {
            snprintf(hex, sizeof hex, "%02x", k);
            reply += hex;
        }
        reply += " packets=";
        for (size_t i = 0; i < packets_.size(); i++) reply += (i ? "," : "") + packets_[i];
        return reply;
    }
    if (words.size() == 2 && (what == "silent" || what == "live")) {
        // Only the replies stop: keys still change the state and images are still stored.
        silent_ = what == "silent";
        return "ok";
    }
    if (words.size() == 3 && what == "baud-max" && parse(words[2], &baud_max_)) return "ok";
    if (words.size() == 3 && what == "nak" && parse(words[2], &kermit_settings_.nak_every)) return "ok";
    if (words.size() == 3 && what == "stall" && parse(words[2], &stall_after_)) return "ok";
    if (words.size() == 3 && what == "fault") {
        static const std::pair<const char*, Fault> kFaults[] = {{"garbage", Fault::Garbage},
                                                                {"garbage-kermit", Fault::GarbageKermit},
                                                                {"endless", Fault::Endless}};
        const std::string& name = words[2];
        // These names are known but leave fault_ at None, because bad-check and bad-seq are
        // carried out by the Kermit receiver. Each fault command sets all three places, so
        // choosing one fault clears the one before.
        bool known = name == "none" || name == "bad-check" || name == "bad-seq";
        Fault fault = Fault::None;
        for (const auto& [word, f] : kFaults) {
            if (name == word) {
                known = true;
                fault = f;
            }
        }
        if (!known) return kUsage;
        kermit_settings_.bad_check = name == "bad-check";
        kermit_settings_.bad_seq = name == "bad-seq";
        fault_ = fault;
        // Other fault names leave the stall setting in place. A chip that has already stalled
        // stays silent until its next reset or boot.
        if (name == "none") stall_after_ = 0;
        garbage_seed_ = 1;
        return "ok";
    }
    if (words.size() == 4 && what == "lengths") {
        uint32_t maxl = 0, maxlx = 0;
        // Both numbers are checked before either is stored, so a refused command changes nothing.
        if (!parse(words[2], &maxl) || !parse(words[3], &maxlx) || maxl < 3 || maxl > 94 || maxlx > 9024) {
            return kUsage;
        }
        kermit_settings_.maxl = maxl;
        kermit_settings_.maxlx = maxlx;
        return "ok";
    }
    if ((words.size() == 3 || words.size() == 4) && what == "verdict" && (words[2] == "ok" || words[2] == "fail")) {
        uint32_t ms = 0;
        // The delay is at most ten minutes. Left out, it stays at its last value, which is two
        // seconds at the start.
        if (words.size() == 4 && (!parse(words[3], &ms) || ms > 600000)) return kUsage;
        fail_verdict_ = words[2] == "fail";
        if (words.size() == 4) verdict_delay_ns_ = uint64_t(ms) * kNsPerMs;
        return "ok";
    }
    return kUsage;
}

}  // namespace sim::radio
