/*
 * Plays the radio coprocessor at the other end of the simulator's link. exchange() takes a batch
 * of timed inputs, runs the timers due before each one, and returns what the handlers put into
 * out_, stamped with stamp_. The pins choose between reset, bootloader and normal mode; in normal
 * mode the USART bytes pass a sync and then form fixed-size frames, which go to their handler by
 * channel. Frames the other way wait in tx_queue_ while a sync or its holdoff lasts. control()
 * serves the tester, who can press keys, read logs and set faults that bend the normal paths. The
 * user-data area lives in a file and outlasts the process.
 */
#include "model.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace sim::radio {
namespace {

using wire::Kind;

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * kNsPerUs;
// The microcontroller flushes, waits 100 ms and only then arms its receive after a sync.
constexpr uint64_t kSyncHoldoffNs = 150 * kNsPerMs;
constexpr uint64_t kIrqPulseNs = 20 * kNsPerUs;
constexpr size_t kLightsKept = 256;
constexpr uint64_t kTapNs = 100 * kNsPerMs;
// Credit given to each new image. After that an exchange gives back only the bytes it consumed, so
// the sender cannot have more than this on its way.
constexpr uint32_t kCtsWindow = 4096;
constexpr size_t kTxQueueMax = 64;
constexpr size_t kUserDataSize = 20480;
constexpr size_t kShellLineMax = 128;
// The shell header has six bits for the length, so 63 is the longest piece it can describe.
constexpr size_t kShellPiece = 63;
constexpr uint8_t kSyncLeader = 0x55;
constexpr uint8_t kSyncEnd = 0xAA;
constexpr const char* kPrompt = "\r\n917>: ";

constexpr uint8_t kShellSpawn = 0;
constexpr uint8_t kShellDisconnect = 1;
constexpr uint8_t kShellData = 2;
constexpr size_t kShellLogMax = 256;
constexpr size_t kShellSayMax = 65536;

// Runs of spaces give no empty words, so callers can rely on words.size() and on every word having
// at least one character.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return words;
}

// The whole text must be the number: "12x", an empty string and a value too large for T all fail.
// Callers use this to keep ranges, such as int16_t for the encoder.
template <typename T>
bool parse(const std::string& text, T* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace

// CRC-16 with polynomial 0x0007, high bit first, starting at 0. One step handles a whole byte
// because a << 2 still fits in 16 bits and needs no second reduction. A single byte 0x01 gives 1 ^
// 2 ^ 4 = 7.
uint16_t frame_crc(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        uint16_t a = uint8_t(data[i] ^ (crc >> 8));
        crc = uint16_t((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

// Data beyond kFrameMaxData is cut off and a shorter frame is padded with zeros. The CRC sits at
// the fixed end of the frame but covers only the header and the n data bytes, so the padding is
// not checked; frame_received() must count the same way.
std::array<uint8_t, kFrameSize> frame_build(uint8_t channel, const std::vector<uint8_t>& data) {
    std::array<uint8_t, kFrameSize> frame{};
    size_t n = std::min(data.size(), kFrameMaxData);
    frame[0] = channel;
    put16(&frame[1], uint16_t(n));
    std::copy_n(data.begin(), n, frame.begin() + 3);
    put16(&frame[kFrameSize - 2], frame_crc(frame.data(), n + 3));
    return frame;
}

Model::Model(std::string dir) : dir_(std::move(dir)) { open_user_data(); }

// The user-data area survives everything but a new board: random at first, then kept.
void Model::open_user_data() {
    std::string path = dir_ + "/userdata.bin";
    // Zeros remain in use if the file cannot be opened.
    user_data_.assign(kUserDataSize, 0);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A new file, or one shorter than the area, reads short and the whole area is filled anew; a
    // partial one is not completed.
    if (pread(fd, user_data_.data(), kUserDataSize, 0) != ssize_t(kUserDataSize)) {
        std::random_device rd;
        for (uint8_t& b : user_data_) b = uint8_t(rd());
        if (pwrite(fd, user_data_.data(), kUserDataSize, 0) != ssize_t(kUserDataSize)) {
            fprintf(stderr, "zelkora-radio: cannot write %s\n", path.c_str());
        }
    }
    close(fd);
}

// Writes the whole area back after each change. A failure is only reported: the copy in memory
// stays in use and the next save tries again.
void Model::save_user_data() {
    std::string path = dir_ + "/userdata.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || pwrite(fd, user_data_.data(), kUserDataSize, 0) != ssize_t(kUserDataSize)) {
        fprintf(stderr, "zelkora-radio: cannot write %s\n", path.c_str());
    }
    if (fd >= 0) close(fd);
}

// One round with the simulator. Inputs are replayed at their own times, with the timers that fall
// between them, so the result depends on simulated time and not on how the inputs were batched.
wire::Message Model::exchange(const wire::Message& in) {
    out_ = {};
    consumed_ = 0;
    for (const wire::Item& item : in.items) {
        run_timers(item.at_ns);
        now_ = std::max(now_, item.at_ns);
        // The link sends a batch at the latest kLatencyNs after its first item. An answer stamped
        // that much after its input is therefore not yet in the past when the link schedules it.
        stamp_ = now_ + wire::kLatencyNs;
        input(item);
        // Nothing after a power-off counts, neither the remaining items nor the output gathered so
        // far.
        if (power_off_) return {};
    }
    run_timers(in.now_ns);
    now_ = std::max(now_, in.now_ns);
    stamp_ = now_ + wire::kLatencyNs;
    // Runs after the last timers and with stamp_ at the batch's end, since the station reads its
    // time from stamp_ and its frames are stamped with it.
    wifi_.run_network_timers();
    wifi_.flush();
    // Gives back the credit for the bytes taken in this exchange. Under the cts-held fault nothing
    // is returned, so the sender would run dry even without the hold.
    if (consumed_ && fault_ != Fault::CtsHeld) {
        out_.items.push_back({Kind::CtsGrant, now_ + wire::kLatencyNs, wire::u32_bytes(consumed_)});
    }
    out_.now_ns = now_;
    out_.items.push_back({Kind::Peers, now_, {uint8_t(wifi_.peer_active())}});
    // Must come last: the work above may have added timers, and the link wakes the model at the
    // time named here. kNever cancels the wake-up.
    out_.items.push_back({Kind::Next, timers_.empty() ? wire::kNever : timers_.begin()->first, {}});
    return std::move(out_);
}

// Connects the station to this model's frames, timers and clock. The callbacks keep `this`, so the
// model must stay where it is while the station runs.
bool Model::start_wifi(const WifiOptions& options, std::function<void()> wake, std::string* error) {
    WifiStation::Chip chip;
    chip.send = [this](uint8_t channel, const std::vector<uint8_t>& data) { send_frame(channel, data); };
    chip.after = [this](uint64_t delay_ns, std::function<void()> work) { at(stamp_ + delay_ns, std::move(work)); };
    chip.wake = std::move(wake);
    chip.now_ns = [this] { return stamp_; };
    // The first byte marks a locally administered address. The rest comes from the user-data area,
    // which the constructor has already loaded, so a board keeps its address from run to run.
    wifi_.set_mac({0x02, user_data_[0], user_data_[1], user_data_[2], user_data_[3], user_data_[4]});
    return wifi_.start(options, std::move(chip), error);
}

// Runs the due timers in time order, with the clock set to each one's due time. Work may add a
// timer that is itself due before `until`; the loop looks at the front again each time and runs it
// in the same pass.
void Model::run_timers(uint64_t until) {
    while (!timers_.empty() && timers_.begin()->first <= until) {
        // Taken out before it runs, because the work may add to timers_ or clear it.
        auto node = timers_.extract(timers_.begin());
        now_ = std::max(now_, node.key());
        // No latency is added here: the link was told of this time through Kind::Next and wakes
        // for it.
        stamp_ = now_;
        node.mapped()();
    }
}

// `when` is an absolute simulated time, not a delay. A reset drops whatever is still waiting, so
// work that must happen needs a counterpart in hold_reset().
void Model::at(uint64_t when, std::function<void()> work) { timers_.emplace(when, std::move(work)); }

void Model::emit(Kind kind, std::vector<uint8_t> data) { out_.items.push_back({kind, stamp_, std::move(data)}); }

void Model::input(const wire::Item& item) {
    switch (item.kind) {
    case Kind::Hello:
        if (!item.data.empty()) hello(item.data[0]);
        break;
    case Kind::Pins:
        if (!item.data.empty()) pins(item.data[0]);
        break;
    case Kind::Usart1:
        for (uint8_t b : item.data) usart1(b);
        break;
    case Kind::Usart2:
        // The item is one byte followed by four bytes of baud rate, hence 5. Only the bootloader
        // listens on this port.
        if (mode_ == Mode::Bootloader && item.data.size() == 5) {
            bootloader_.input(item.data[0], wire::bytes_u32({item.data.begin() + 1, item.data.end()}));
        }
        break;
    case Kind::Control:
        // The command runs before its reply is queued, so frames it causes precede the reply in
        // out_. The link matches replies to commands by order alone: each command must give
        // exactly one.
        emit(Kind::Reply, wire::text_bytes(control(wire::bytes_text(item.data))));
        break;
    case Kind::PowerOff:
        power_off_ = true;
        break;
    default:
        break;
    }
}

// A new image of the microcontroller: its port starts again, the tester's faults end.
void Model::hello(uint8_t levels) {
    fault_ = Fault::None;
    resync_in_flight_ = false;
    // Frames injected by a fault go, but real ones stay queued for the new image.
    std::erase_if(tx_queue_, [](const Queued& q) { return q.injected; });
    rx_.clear();
    emit(Kind::CtsHold, {uint8_t(mode_ == Mode::Normal ? 0 : 1)});
    emit(Kind::CtsGrant, wire::u32_bytes(kCtsWindow));
    // The first join counts as power-on. On later joins the process has outlived the image, so the
    // levels are compared with the last known ones, and a reset line that changed in between still
    // takes effect.
    if (!joined_) {
        joined_ = true;
        levels_ = levels;
        // Its power-on: the strap only counts when a reset held by the microcontroller ends.
        if (levels & wire::kPinReset) boot(true);
        return;
    }
    pins(levels);
}

// Works on edges between the old and the new levels, so a repeated report of the same levels does
// nothing.
void Model::pins(uint8_t levels) {
    uint8_t was = levels_;
    levels_ = levels;
    if ((was & wire::kPinReset) && !(levels & wire::kPinReset)) hold_reset();
    if (!(was & wire::kPinReset) && (levels & wire::kPinReset)) boot(false);
    bool irq_fell = (was & wire::kPinIrq) && !(levels & wire::kPinIrq);
    // A falling IRQ line is the microcontroller's request for a sync. irq_driven_ keeps the model
    // from taking its own pulse for one.
    if (irq_fell && !irq_driven_ && mode_ == Mode::Normal) enter_sync();
}

// Puts the chip back to its state before boot(). What belongs to the tester or the board stays:
// silent_, the switch position, the user-data fault, the logs and the user data.
void Model::hold_reset() {
    mode_ = Mode::Reset;
    // This also drops the timer that would end an IRQ pulse, which is why the line is released by
    // hand at the end.
    timers_.clear();
    rx_.clear();
    tx_queue_.clear();
    sync_mode_ = false;
    holdoff_until_ = 0;
    shell_open_ = false;
    shell_line_.clear();
    test_program_end();
    wifi_.reset();
    fault_ = Fault::None;
    resync_in_flight_ = false;
    ble_.reset();
    bootloader_.reset();
    nwp_ready_ = false;
    emit(Kind::Abort1);
    // A chip in reset drives no RTS: the microcontroller's pulled-up CTS holds its transmitter.
    emit(Kind::CtsHold, {1});
    if (irq_driven_) {
        irq_driven_ = false;
        emit(Kind::Irq, {0});
    }
}

// The strap is sampled as the reset is released: low enters the bootloader, which answers
// nothing on the link. A normal boot starts in sync mode and asks the microcontroller for a
// sync (at power-on nobody listens yet; the microcontroller syncs first anyway).
void Model::boot(bool power_on) {
    boots_++;
    mode_ = (power_on || (levels_ & wire::kPinStrap)) ? Mode::Normal : Mode::Bootloader;
    if (mode_ == Mode::Normal) {
        // A cts-held fault set while the chip was in reset stays in force through the boot.
        if (fault_ != Fault::CtsHeld) emit(Kind::CtsHold, {0});
        request_resync();
        return;
    }
    // The bootloader does not serve the link: its port's flow control stops the microcontroller.
    emit(Kind::CtsHold, {1});
    bootloader_.boot();
}

// Forgets a half-received frame and cuts off what is being sent to the microcontroller. From here
// until kSyncEnd arrives, outgoing frames are queued.
void Model::enter_sync() {
    sync_mode_ = true;
    rx_.clear();
    emit(Kind::Abort1);
}

// Asks for a sync with a 20 us low pulse on the IRQ line. The model is in sync mode before the
// pulse starts, so the bytes sent in answer find it ready.
void Model::request_resync() {
    enter_sync();
    irq_driven_ = true;
    emit(Kind::Irq, {1});
    at(stamp_ + kIrqPulseNs, [this] {
        irq_driven_ = false;
        emit(Kind::Irq, {0});
    });
}

bool Model::talking() const { return mode_ == Mode::Normal && !silent_ && fault_ != Fault::NoAnswer; }

void Model::usart1(uint8_t byte) {
    // Counted even when the model is silent or in reset, so that the sender gets its credit back
    // and only the answers are missing.
    consumed_++;
    if (!talking()) return;
    if (sync_mode_) {
        // Sync bytes are echoed one by one. Others are leftovers of an earlier frame and are
        // skipped.
        if (byte != kSyncLeader && byte != kSyncEnd) return;
        emit(Kind::ToUsart1, {byte});
        if (byte == kSyncEnd) {
            sync_mode_ = false;
            holdoff_until_ = stamp_ + kSyncHoldoffNs;
            // The holdoff has just begun, so the position waits in the queue and reaches the
            // microcontroller once its receive is armed.
            input_message(1, switch_position_, 0);
            // The timer sets stamp_ to exactly holdoff_until_, which is enough for drain_queue()
            // to send. If another sync has begun meanwhile, it sends nothing and that sync's own
            // timer takes over.
            at(holdoff_until_, [this] { drain_queue(); });
        }
        return;
    }
    // Strikes once, at the first byte of the next frame: that byte is lost and the rest of the
    // frame meets a model already in sync mode.
    if (resync_in_flight_ && rx_.empty()) {
        resync_in_flight_ = false;
        request_resync();
        return;
    }
    rx_.push_back(byte);
    // Frames have no start mark, only a fixed size. A lost byte would shift every later frame
    // until a sync, a new image or a reset clears rx_.
    if (rx_.size() == kFrameSize) {
        frame_received();
        rx_.clear();
    }
}

// Frames that fail their checks are dropped, as the chip does.
void Model::frame_received() {
    uint8_t channel = rx_[0];
    uint16_t size = uint16_t(rx_[1] | rx_[2] << 8);
    // Must precede the CRC, because the size decides how many bytes are summed and a larger one
    // would lead past the frame.
    if (size > kFrameMaxData) return;
    uint16_t check = uint16_t(rx_[kFrameSize - 2] | rx_[kFrameSize - 1] << 8);
    if (frame_crc(rx_.data(), size + 3u) != check) return;
    // Counts every frame that passed its checks, also on a channel nobody handles.
    frames_++;
    const uint8_t* data = rx_.data() + 3;
    if (channel == kChannelStatusLights && size == 4) {
        // A firmware that keeps sending must not make the record (and each answer) grow for ever.
        if (lights_.size() == kLightsKept) lights_.pop_front();
        lights_.push_back({data[0], data[1], data[2], data[3]});
    } else if (channel == kChannelCli) {
        shell_message(data, size);
    } else if (channel == kChannelWifi || channel == kChannelWifiData) {
        wifi_.frame(channel, data, size);
    } else if (channel == kChannelBle) {
        ble_.frame(data, size, now_);
    } else if (channel == kChannelUserData) {
        user_data_frame(data, size);
    }
}

// A frame sent while the model is not talking is lost, not queued. Callers get no sign of it, so a
// tester's command may still answer "ok".
void Model::send_frame(uint8_t channel, const std::vector<uint8_t>& data) {
    if (talking()) send_raw(frame_build(channel, data));
}

void Model::send_raw(const std::array<uint8_t, kFrameSize>& frame, bool injected) {
    // A queue that is not empty also holds new frames back, so that none overtakes an older one.
    // When it is full the newest frame is dropped.
    if (sync_mode_ || stamp_ < holdoff_until_ || !tx_queue_.empty()) {
        if (tx_queue_.size() < kTxQueueMax) tx_queue_.push_back({frame, injected});
        return;
    }
    emit(Kind::ToUsart1, {frame.begin(), frame.end()});
}

void Model::drain_queue() {
    while (!tx_queue_.empty() && !sync_mode_ && stamp_ >= holdoff_until_) {
        const auto& frame = tx_queue_.front().frame;
        // Frames leave the queue even when the model is not talking, and are then lost.
        if (talking()) emit(Kind::ToUsart1, {frame.begin(), frame.end()});
        tx_queue_.pop_front();
    }
}

// Device 0 is a key, with the button and 0 for press or 1 for release; 1 is the switch, with its
// position; 2 is the encoder, with a 16-bit delta, low byte first.
void Model::input_message(uint8_t device, uint8_t a, uint8_t b) { send_frame(kChannelInput, {device, 0, a, b}); }

// ---- the shell on its channel: a header byte (type << 6 | length), then the text

void Model::shell_message(const uint8_t* data, size_t size) {
    if (size < 1) return;
    uint8_t type = data[0] >> 6;
    // 0x85, for example, is type 2 with length 5. A message whose real size does not match its
    // header is ignored.
    size_t length = data[0] & 0x3F;
    if (size != length + 1) return;
    if (type == kShellSpawn && length == 0) {
        shell_open_ = true;
        shell_line_.clear();
        shell_print(kPrompt);
    } else if (type == kShellDisconnect && length == 0) {
        shell_open_ = false;
        shell_line_.clear();
        test_program_end();
    } else if (type == kShellData && shell_open_) {
        for (size_t i = 1; i < size; i++) {
            char c = char(data[i]);
            if (c == '\r') {
                shell_print("\r\n");
                std::string line;
                // Emptied before the command runs, so that characters after the carriage return in
                // the same message start a new line.
                line.swap(shell_line_);
                shell_run(line);
            } else if ((c == '\b' || c == 0x7F) && !shell_line_.empty()) {
                shell_line_.pop_back();
                shell_print("\b \b");
            } else if (c >= ' ' && c < 0x7F && shell_line_.size() < kShellLineMax) {
                // Characters beyond kShellLineMax are neither stored nor echoed, so the terminal
                // shows what will run.
                shell_line_ += c;
                shell_print(std::string_view(&c, 1));
            }
        }
    }
}

// For text that comes unasked. After a prompt or half-typed input it starts with a line break;
// after a finished line it does not.
void Model::shell_print_line(const std::string& text) {
    shell_print(shell_at_line_start_ ? text + "\r\n" : "\r\n" + text + "\r\n");
}

// Sends the text in pieces of at most 63 characters, each with its own header. 150 characters
// become 63, 63 and 24, with headers 0xBF, 0xBF and 0x98.
void Model::shell_print(std::string_view text) {
    if (!text.empty()) shell_at_line_start_ = text.back() == '\n';
    while (!text.empty()) {
        size_t n = std::min(text.size(), kShellPiece);
        std::vector<uint8_t> message{uint8_t(kShellData << 6 | n)};
        message.insert(message.end(), text.begin(), text.begin() + n);
        send_frame(kChannelCli, message);
        text.remove_prefix(n);
    }
}

void Model::shell_run(const std::string& line) {
    if (shell_log_.size() == kShellLogMax) shell_log_.pop_front();
    shell_log_.push_back(line);
    std::vector<std::string> words = split(line);
    // A running test program gets the line first, so its "exit" ends the program and not the shell
    // session.
    if (test_program_run(words)) return;
    if (words.size() == 1 && (words[0] == "ble_per_test" || words[0] == "wifi_rf_test")) {
        test_program_ = words[0] == "ble_per_test" ? TestProgram::BlePer : TestProgram::WifiRf;
        shell_print(std::string(words[0] == "ble_per_test" ? "ble_per" : "wifi_rf") + " start_app: 1\r\n");
        shell_print(kPrompt);
        return;
    }
    if (words.size() == 1 && words[0] == "exit") {
        // The session ends from this side: the disconnect message goes out in place of a prompt.
        shell_open_ = false;
        send_frame(kChannelCli, {uint8_t(kShellDisconnect << 6)});
        return;
    }
    if (words.size() == 1 && words[0] == "device_info") {
        char text[512];
        snprintf(text, sizeof text,
                 "Device      : SiWG917 radio coprocessor (simulated)\r\n"
                 "Firmware    : 1.0.0-sim\r\n"
                 "Radios      : Wi-Fi 2.4 GHz 802.11b/g/n, Bluetooth LE\r\n"
                 "MAC         : 02:%02X:%02X:%02X:%02X:%02X\r\n"
                 "User data   : %zu bytes\r\n"
                 "Boots       : %u\r\n",
                 user_data_[0], user_data_[1], user_data_[2], user_data_[3], user_data_[4], user_data_.size(), boots_);
        shell_print(text);
    } else if (words.size() == 1 && words[0] == "help") {
        shell_print("device_info - show the coprocessor's facts\r\nble_per_test - the BLE packet error rate test\r\n"
                    "wifi_rf_test - the Wi-Fi transmit test\r\nexit - end the session\r\n");
    } else if (!words.empty()) {
        shell_print("Unknown command: " + words[0] + "\r\n");
    }
    shell_print(kPrompt);
}

// ---- the radio test programs: settings words with one value, a start, a stop and exit; while
// started, a report of the four counters every period, each line led by the program's tag

bool Model::test_program_run(const std::vector<std::string>& words) {
    // False means the line is left to the shell. Once a program is chosen it takes every line that
    // has a word, even one it does not know.
    if (test_program_ == TestProgram::None || words.empty()) return false;
    const bool ble = test_program_ == TestProgram::BlePer;
    const char* tag = ble ? "ble_per" : "wifi_rf";
    static const char* const kBleSettings[] = {"channel", "phy_rate", "payload_len", "payload_type",
                                               "mode",    "hopping",  "tx_power"};
    static const char* const kWifiNumbers[] = {"set_power", "set_channel"};
    static const char* const kWifiTexts[] = {"set_rate", "set_mode"};
    const std::string& word = words[0];
    auto known = [&word](const auto& names) {
        return std::find(std::begin(names), std::end(names), word) != std::end(names);
    };
    int32_t number = 0;
    std::string answer;
    if (word == "exit" && words.size() == 1) {
        test_program_end();
        answer = std::string(tag) + " end_app";
    } else if (ble ? known(kBleSettings) : known(kWifiNumbers)) {
        // The number is checked and acknowledged but not kept; the reports do not depend on the
        // settings.
        answer = words.size() == 2 && parse(words[1], &number) ? std::string(tag) + " " + word + " set" :
                                                                  "error: " + word + " takes a number";
    } else if (!ble && known(kWifiTexts)) {
        answer = words.size() == 2 ? std::string(tag) + " " + word + " set" : "error: " + word + " takes a value";
    } else if ((ble && (word == "tx" || word == "rx") && words.size() == 1) ||
               (!ble && ((word == "tx_start" && words.size() == 1) ||
                         (word == "rx" && words.size() == 2 && parse(words[1], &number))))) {
        test_running_ = true;
        // A scheduled report cannot be withdrawn, so each start gets a new number. After a second
        // start the first chain finds 1 where it expects 2 and ends, and reports do not come
        // twice.
        const uint64_t generation = ++test_generation_;
        at(stamp_ + uint64_t(test_report_.period_ms) * kNsPerMs, [this, generation] { test_program_report(generation); });
        answer = std::string(tag) + " started";
    } else if (word == (ble ? "stop" : "tx_stop") && words.size() == 1) {
        test_running_ = false;
        test_generation_++;
        answer = std::string(tag) + " stopped";
    } else {
        answer = "Unknown command: " + word;
    }
    shell_print(answer + "\r\n");
    shell_print(kPrompt);
    return true;
}

void Model::test_program_report(uint64_t generation) {
    // A stale or stopped chain ends here by not scheduling itself again.
    if (!test_running_ || generation != test_generation_ || !shell_open_) return;
    const char* tag = test_program_ == TestProgram::BlePer ? "ble_per" : "wifi_rf";
    char text[256];
    snprintf(text, sizeof text, "%s tx_dones: %lld\r\n%s crc_fail_cnt: %lld\r\n%s crc_pass_cnt: %lld\r\n%s rssi: %lld",
             tag, (long long)test_report_.tx_dones, tag, (long long)test_report_.crc_fail_cnt, tag,
             (long long)test_report_.crc_pass_cnt, tag, (long long)test_report_.rssi);
    shell_print_line(text);
    // The period is read anew each time, so a changed one applies from the report after the next.
    at(stamp_ + uint64_t(test_report_.period_ms) * kNsPerMs, [this, generation] { test_program_report(generation); });
}

// Raising the generation makes a report that is already scheduled do nothing when it comes due.
void Model::test_program_end() {
    test_program_ = TestProgram::None;
    test_running_ = false;
    test_generation_++;
}

// `radio-shell log|log clear|report|say|say-long`: what the tester sees of and puts into the shell.
std::string Model::test_command(const std::vector<std::string>& words) {
    static const char* const kUsage =
        "error: usage: radio-shell log [clear]|report PERIOD_MS TX_DONES RSSI CRC_FAIL CRC_PASS|say TEXT|say-long COUNT";
    if (words.size() >= 2 && words[1] == "log") {
        if (words.size() == 3 && words[2] == "clear") {
            shell_log_.clear();
            return "ok";
        }
        if (words.size() != 2) return kUsage;
        std::string reply = "ok";
        for (const std::string& line : shell_log_) reply += "|" + line;
        return reply;
    }
    if (words.size() == 7 && words[1] == "report") {
        // Filled apart and copied only when all five values parse, so a bad command leaves the old
        // report untouched.
        TestReport report;
        if (!parse(words[2], &report.period_ms) || report.period_ms == 0 || report.period_ms > 600000 ||
            !parse(words[3], &report.tx_dones) || !parse(words[4], &report.rssi) ||
            !parse(words[5], &report.crc_fail_cnt) || !parse(words[6], &report.crc_pass_cnt)) {
            return kUsage;
        }
        test_report_ = report;
        return "ok";
    }
    if (words.size() >= 3 && words[1] == "say") {
        if (!shell_open_) return "error: no shell session";
        // The words are joined again with single spaces; wider gaps in the tester's text are lost.
        std::string text = words[2];
        for (size_t i = 3; i < words.size(); i++) text += " " + words[i];
        shell_print_line(text);
        return "ok";
    }
    if (words.size() == 3 && words[1] == "say-long") {
        size_t count = 0;
        if (!parse(words[2], &count) || count == 0 || count > kShellSayMax) return kUsage;
        if (!shell_open_) return "error: no shell session";
        shell_print_line(std::string(count, 'x'));
        return "ok";
    }
    return kUsage;
}

// ---- the tester's commands (forwarded from zelkora-sim's control socket)

std::string Model::control(const std::string& line) {
    std::vector<std::string> words = split(line);
    if (words.empty()) return "error: empty command";
    const std::string& name = words[0];
    if (name == "key") return key_command(words);
    if (name == "switch") {
        unsigned position = 0;
        if (words.size() != 2 || !parse(words[1], &position) || position > 4) return "error: usage: switch 0..4";
        // Kept even if the frame is lost, because the position is sent again after each sync.
        switch_position_ = uint8_t(position);
        input_message(1, switch_position_, 0);
        return "ok";
    }
    if (name == "encoder") {
        // The type sets the range. The delta goes out as two bytes, low first: -2 is 0xFFFE, sent
        // as 0xFE and 0xFF.
        int16_t delta = 0;
        if (words.size() != 2 || !parse(words[1], &delta)) return "error: usage: encoder DELTA";
        input_message(2, uint8_t(uint16_t(delta)), uint8_t(uint16_t(delta) >> 8));
        return "ok";
    }
    if (name == "lights") {
        if (words.size() != 1) return "error: usage: lights";
        std::string reply = "ok";
        for (const auto& c : lights_) {
            char hex[12];
            snprintf(hex, sizeof hex, " %02x%02x%02x%02x", c[0], c[1], c[2], c[3]);
            reply += hex;
        }
        return reply;
    }
    if (name == "radio") return radio_command(words);
    if (name == "radio-shell") return test_command(words);
    if (name == "bootloader") return bootloader_.control(words);
    if (name == "userdata") return user_data_command(words);
    if (name == "wifi") return wifi_.control(words);
    if (name == "ble") return ble_.control(words, now_);
    return "error: unknown command " + name;
}

std::string Model::key_command(const std::vector<std::string>& words) {
    static const char* const kUsage = "error: usage: key ok|back|start press|release|tap|hold MS";
    static const char* const kButtons[] = {"ok", "back", "start"};
    // All words are checked before the first frame goes out, so a wrong command never leaves a key
    // pressed.
    if (words.size() < 3) return kUsage;
    int button = -1;
    for (int i = 0; i < 3; i++) {
        if (words[1] == kButtons[i]) button = i;
    }
    if (button < 0) return kUsage;
    const std::string& action = words[2];
    uint32_t ms = 0;
    if (action == "hold") {
        if (words.size() != 4 || !parse(words[3], &ms) || ms == 0 || ms > 600000) return kUsage;
    } else if (words.size() != 3 || (action != "press" && action != "release" && action != "tap")) {
        return kUsage;
    }
    if (action == "release") {
        input_message(0, uint8_t(button), 1);
        return "ok";
    }
    input_message(0, uint8_t(button), 0);
    if (action == "tap" || action == "hold") {
        uint64_t held = action == "tap" ? kTapNs : ms * kNsPerMs;
        // The release is a timer of its own. If the chip is reset in between, the release is
        // dropped with the other timers.
        at(stamp_ + held, [this, button] { input_message(0, uint8_t(button), 1); });
    }
    return "ok";
}

std::string Model::radio_command(const std::vector<std::string>& words) {
    static const char* const kUsage =
        "error: usage: radio silent|live|resync|status|fault "
        "cts-held|bad-crc|bad-length|bad-channel|wrong-size|no-answer|resync-in-flight";
    if (words.size() == 2 && (words[1] == "silent" || words[1] == "live")) {
        silent_ = words[1] == "silent";
        // The no-answer fault has no other command to end it, so "live" does; otherwise talking()
        // would stay false.
        if (!silent_ && fault_ == Fault::NoAnswer) fault_ = Fault::None;
        if (!silent_) drain_queue();
        return "ok";
    }
    if (words.size() == 2 && words[1] == "resync") {
        if (mode_ != Mode::Normal) return "error: the coprocessor is not running";
        request_resync();
        return "ok";
    }
    if (words.size() == 2 && words[1] == "status") {
        const char* mode = mode_ == Mode::Normal ? "normal" : mode_ == Mode::Bootloader ? "bootloader" : "reset";
        char text[160];
        snprintf(text, sizeof text, "ok pid=%d boots=%u mode=%s synced=%d shell=%d frames=%u", int(getpid()), boots_,
                 mode, (mode_ == Mode::Normal && !sync_mode_) ? 1 : 0, shell_open_ ? 1 : 0, frames_);
        return text;
    }
    if (words.size() != 3 || words[1] != "fault") return kUsage;
    const std::string& fault = words[2];
    if (fault == "cts-held") {
        // Two effects together: the line is held now, and exchange() stops returning credit. A
        // reset or a new image ends the fault.
        fault_ = Fault::CtsHeld;
        emit(Kind::CtsHold, {1});
        return "ok";
    }
    if (fault == "no-answer") {
        fault_ = Fault::NoAnswer;
        // The pulse still goes out, as emit() does not ask talking(); the sync bytes it calls for
        // are then ignored.
        request_resync();
        return "ok";
    }
    if (fault == "resync-in-flight") {
        resync_in_flight_ = true;
        return "ok";
    }
    std::array<uint8_t, kFrameSize> frame;
    if (fault == "bad-crc") {
        frame = frame_build(kChannelInput, {2, 0, 1, 0});
        // Spoils the CRC after it was computed, so everything else in the frame is right.
        frame[kFrameSize - 1] ^= 0x5A;
    } else if (fault == "bad-length") {
        frame = frame_build(kChannelInput, {2, 0, 1, 0});
        put16(&frame[1], 1020);
        // The CRC is computed again over all that stands before it, as the length field has
        // changed.
        put16(&frame[kFrameSize - 2], frame_crc(frame.data(), kFrameSize - 2));
    } else if (fault == "bad-channel") {
        frame = frame_build(16, {2, 0, 1, 0});
    } else if (fault == "wrong-size") {
        // Five data bytes where input_message() sends four; the frame itself is valid.
        frame = frame_build(kChannelInput, {2, 0, 1, 0, 0});
    } else {
        return kUsage;
    }
    if (!talking()) return "error: the coprocessor is not talking";
    // Marked as injected, so that hello() can remove it if it is still queued when a new image
    // joins.
    send_raw(frame, true);
    return "ok";
}

}  // namespace sim::radio

namespace sim::radio {
namespace {

// One frame of the user-data backup on its channel, both ways: cmd, address, data_size, data.
constexpr size_t kUserDataFrame = 524;
constexpr size_t kUserDataPiece = 512;
// Not a multiple of the piece: the short read is 19 full pieces, 9728 bytes, and a last one of
// 272.
constexpr size_t kUserDataShortBytes = 10000;
enum : uint32_t { kUdRead = 0, kUdWrite = 1, kUdNwpInit = 2, kUdNwpDeinit = 3, kUdWipe = 4, kUdAsk = 5, kUdNack = 6 };

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Frames of the kinds no answer is: sizes around and far from the frame's, and commands that
// only go to the coprocessor or none at all.
constexpr size_t kRogueSizes[] = {0, 1, 12, kUserDataFrame - 1, kUserDataFrame + 1, kFrameMaxData};
constexpr uint32_t kRogueCmds[] = {kUdNwpInit, kUdNwpDeinit, kUdWipe, 7, 0xFFFFFFFFu};

// Every answer is a full 524-byte frame, padded with zeros. `size` must not exceed kUserDataPiece,
// as it is not checked here; data may be null only when size is 0.
void Model::user_data_answer(uint32_t cmd, uint32_t address, const uint8_t* data, size_t size) {
    if (user_data_fault_ == UserDataFault::Rogue) user_data_rogue();
    std::vector<uint8_t> frame(kUserDataFrame, 0);
    put32(&frame[0], cmd);
    put32(&frame[4], address);
    put32(&frame[8], uint32_t(size));
    if (size) std::copy_n(data, size, frame.begin() + 12);
    if (user_data_fault_ == UserDataFault::WrongSize) {
        // The counter moves on with each answer, so successive answers go through all the kinds
        // and then start again.
        frame.resize(kRogueSizes[user_data_rogues_++ % std::size(kRogueSizes)]);
    } else if (user_data_fault_ == UserDataFault::WrongType) {
        put32(&frame[0], kRogueCmds[user_data_rogues_++ % std::size(kRogueCmds)]);
    }
    send_frame(kChannelUserData, frame);
}

// One wrong frame of each kind, before the right answer.
void Model::user_data_rogue() {
    std::vector<uint8_t> frame(kRogueSizes[user_data_rogues_ % std::size(kRogueSizes)], 0x5A);
    // Looks like a good acknowledgement in all but its size, so the receiver has to check the size
    // to refuse it.
    if (frame.size() >= 4) put32(&frame[0], kUdAsk);
    send_frame(kChannelUserData, frame);
    std::vector<uint8_t> typed(kUserDataFrame, 0);
    put32(&typed[0], kRogueCmds[user_data_rogues_ % std::size(kRogueCmds)]);
    put32(&typed[8], uint32_t(kUserDataPiece));
    send_frame(kChannelUserData, typed);
    user_data_rogues_++;
}

// Frames of another size are no requests; the area is served only between NwpInit and
// NwpDeinit, as the network processor must be up for it.
void Model::user_data_frame(const uint8_t* data, size_t size) {
    if (size != kUserDataFrame || user_data_fault_ == UserDataFault::Silent) return;
    uint32_t cmd = get32(data);
    uint32_t address = get32(data + 4);
    uint32_t data_size = get32(data + 8);
    auto reply = [this](bool ok) { user_data_answer(ok ? kUdAsk : kUdNack, 0, nullptr, 0); };
    // Refuses before the command is looked at, so nothing is changed or saved under this fault.
    if (user_data_fault_ == UserDataFault::Nack) return reply(false);
    switch (cmd) {
    case kUdNwpInit:
        nwp_ready_ = true;
        return reply(true);
    case kUdNwpDeinit:
        nwp_ready_ = false;
        return reply(true);
    case kUdWipe:
        if (!nwp_ready_) return reply(false);
        std::fill(user_data_.begin(), user_data_.end(), 0xFF);
        save_user_data();
        return reply(true);
    case kUdWrite:
        // The size is tested first, so the subtraction cannot wrap, and no sum of address and size
        // is formed that could overflow. 512 bytes at 20000 are refused, since 20480 - 512 =
        // 19968.
        if (!nwp_ready_ || data_size > kUserDataPiece || address > kUserDataSize - data_size) return reply(false);
        std::copy_n(data + 12, data_size, user_data_.begin() + address);
        save_user_data();
        return reply(true);
    case kUdRead: {
        if (!nwp_ready_) return reply(false);
        // The acknowledgement goes ahead of the data: a full read is one kUdAsk and then 40 frames
        // of 512 bytes, each with its address.
        reply(true);
        size_t total = user_data_fault_ == UserDataFault::Short ? kUserDataShortBytes : kUserDataSize;
        for (size_t at = 0; at < total; at += kUserDataPiece) {
            size_t n = std::min(kUserDataPiece, total - at);
            user_data_answer(kUdRead, uint32_t(at), user_data_.data() + at, n);
        }
        return;
    }
    default:
        return reply(false);
    }
}

std::string Model::user_data_command(const std::vector<std::string>& words) {
    static const char* const kUsage =
        "error: usage: userdata status|fault none|silent|nack|short|wrong-size|wrong-type|rogue|poke OFFSET BYTE";
    if (words.size() == 2 && words[1] == "status") {
        return std::string("ok nwp=") + (nwp_ready_ ? "1" : "0");
    }
    if (words.size() == 3 && words[1] == "fault") {
        static const std::pair<const char*, UserDataFault> kFaults[] = {{"none", UserDataFault::None},
                                                                      {"silent", UserDataFault::Silent},
                                                                      {"nack", UserDataFault::Nack},
                                                                      {"short", UserDataFault::Short},
                                                                      {"wrong-size", UserDataFault::WrongSize},
                                                                      {"wrong-type", UserDataFault::WrongType},
                                                                      {"rogue", UserDataFault::Rogue}};
        for (const auto& [name, fault] : kFaults) {
            if (words[2] == name) {
                user_data_fault_ = fault;
                return "ok";
            }
        }
        return kUsage;
    }
    size_t offset = 0;
    unsigned value = 0;
    if (words.size() == 4 && words[1] == "poke" && parse(words[2], &offset) && offset < kUserDataSize &&
        parse(words[3], &value) && value < 256) {
        // Works whether or not the network processor is up, as it changes the stored bytes
        // directly and saves them at once.
        user_data_[offset] = uint8_t(value);
        save_user_data();
        return "ok";
    }
    return kUsage;
}

}  // namespace sim::radio
