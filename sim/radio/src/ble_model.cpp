/*
 * Plays the GATT server at the level of link frames: frame() checks each message from the
 * microcontroller and updates the values held per service, while control() runs the tester's text
 * commands on the same table. A service has to be initialised before it can be notified or
 * written, and a write also needs the radio enabled. The reported state is not stored but worked
 * out from services_, enabled_ and connected_ when asked for. Outgoing frames all leave through
 * send_, and log_ keeps a bounded, time-stamped history that reset() does not touch.
 */
#include "ble_model.hpp"

#include <charconv>
#include <cstdio>

namespace sim::radio {
namespace {

constexpr size_t kHeaderSize = 8;
// Must equal the length of services_, because frame() and write() check an index against this
// before using it there.
constexpr size_t kServiceCount = 4;
constexpr size_t kLogMax = 512;
constexpr size_t kWriteMax = 244;  // one ATT write of the largest data length

constexpr uint8_t kTypeRequest = 0;
constexpr uint8_t kTypeResponse = 1;
constexpr uint8_t kTypeNotification = 2;

constexpr uint8_t kEnable = 0;
constexpr uint8_t kDisable = 1;
constexpr uint8_t kGetStatus = 2;
// Commands from this value upward name a service, so frame() checks their index.
constexpr uint8_t kServiceInit = 3;
constexpr uint8_t kServiceWrite = 5;
constexpr uint8_t kServiceNotify = 6;

// The numbers matter twice: the status answer sends them as a byte, and table() uses them to index
// kStateNames.
enum State : uint8_t { Reset = 0, Initialization = 1, Ready = 2, Advertising = 3, Connected = 4 };
constexpr const char* kStateNames[] = {"reset", "initialization", "ready", "advertising", "connected"};

// The length goes out low byte first, so 592 (0x250) becomes 50 02 00 00. The caller appends the
// payload itself and nothing compares it with data_size, which is what lets fault() build a frame
// whose length is untrue.
std::vector<uint8_t> header(uint8_t type, uint8_t command, uint8_t index, uint32_t data_size) {
    return {type,
            command,
            index,
            0,
            uint8_t(data_size),
            uint8_t(data_size >> 8),
            uint8_t(data_size >> 16),
            uint8_t(data_size >> 24)};
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// Appends to `bytes` as it goes, so after a false return the earlier pairs are still in there.
// Comparing `end` catches a pair such as "1g", where the conversion stops after one digit without
// reporting an error.
bool parse_hex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        bytes->push_back(b);
    }
    return true;
}

// The whole text has to be the number: "12x" and an empty string both give false.
template <typename T>
bool parse_number(const std::string& text, T* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string key(uint8_t service, uint8_t characteristic) {
    return std::to_string(service) + "." + std::to_string(characteristic);
}

}  // namespace

// hold_init_ stays as the tester set it, but requests already waiting are discarded and will not
// be answered on release.
void BlePeripheral::reset() {
    services_ = {};
    held_.clear();
    enabled_ = false;
    connected_ = false;
}

// Reset until a service is initialised, Initialization until all are; then the radio's state.
uint8_t BlePeripheral::state() const {
    size_t initialised = 0;
    for (const Service& s : services_) initialised += s.initialised ? 1 : 0;
    if (initialised == 0) return Reset;
    if (initialised < kServiceCount) return Initialization;
    // An enable that comes before the last service is initialised is remembered, and shows up here
    // once all four are.
    if (!enabled_) return Ready;
    return connected_ ? Connected : Advertising;
}

void BlePeripheral::answer(uint8_t command, uint8_t index, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame = header(kTypeResponse, command, index, uint32_t(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    send_(frame);
}

// When full, the oldest entry makes room. Times are cut to whole milliseconds, so 1'999'999 ns is
// logged as "1:".
void BlePeripheral::record(uint64_t now_ns, const std::string& what) {
    if (log_.size() == kLogMax) log_.pop_front();
    log_.push_back(std::to_string(now_ns / 1'000'000) + ":" + what);
}

// Frames the stack cannot read are dropped unanswered, as the chip does; the record keeps them.
void BlePeripheral::frame(const uint8_t* data, size_t size, uint64_t now_ns) {
    if (size < kHeaderSize) return record(now_ns, "bad");
    const uint8_t type = data[0], command = data[1], index = data[2];
    // The top byte is widened before its shift, since shifting it as an int could reach the sign
    // bit.
    const uint32_t data_size = uint32_t(data[4] | data[5] << 8 | data[6] << 16 | uint32_t(data[7]) << 24);
    const uint8_t* payload = data + kHeaderSize;
    // The subtraction cannot wrap after the size check above. From here on data_size is the number
    // of bytes readable at `payload`.
    if (data_size != size - kHeaderSize) return record(now_ns, "bad");
    const bool service_command = command >= kServiceInit;
    if (service_command && index >= kServiceCount) return record(now_ns, "bad");
    // Both commands end a connection, so enabling a radio that is already on also takes it from
    // connected back to advertising.
    if (type == kTypeRequest && (command == kEnable || command == kDisable) && data_size == 0) {
        enabled_ = command == kEnable;
        connected_ = false;
        record(now_ns, enabled_ ? "enable" : "disable");
        return answer(command, 0);
    }
    if (type == kTypeRequest && command == kGetStatus && data_size == 0) {
        record(now_ns, "status");
        return answer(kGetStatus, 0, {state()});
    }
    // The bytes are copied because the request is handled after this call has returned. Until then
    // it is neither checked, recorded nor answered.
    if (type == kTypeRequest && command == kServiceInit && hold_init_) {
        held_.emplace_back(data, data + size);
        return;
    }
    if (type == kTypeRequest && command == kServiceInit) {
        if (!service_init(index, payload, data_size)) return record(now_ns, "bad");
        record(now_ns, "init." + std::to_string(index));
        return answer(kServiceInit, index);
    }
    // notify() runs as part of the condition, so payload[0] is known to exist and the value logged
    // is the one just stored. A refused notification falls through to "bad", and neither case is
    // answered.
    if (type == kTypeNotification && command == kServiceNotify && notify(index, payload, data_size)) {
        return record(now_ns, "notify." + key(index, payload[0]) + "=" + hex(services_[index].values[payload[0]]));
    }
    // The microcontroller's reply to the request that write() sent.
    if (type == kTypeResponse && command == kServiceWrite && data_size == 0) {
        return record(now_ns, "write-answer." + std::to_string(index));
    }
    record(now_ns, "bad");
}

// {count, then count x {index, size, value}}, filling the payload exactly.
bool BlePeripheral::service_init(uint8_t index, const uint8_t* data, size_t size) {
    if (size < 1) return false;
    // Filled on the side, so a malformed request leaves the service as it was.
    std::map<uint8_t, std::vector<uint8_t>> values;
    size_t at = 1;
    for (unsigned i = 0; i < data[0]; i++) {
        // `at` never passes `size`, so the unsigned subtractions cannot wrap. With {2, 0,1,AA,
        // 5,2,01,02} it moves from 1 to 4 to 8, which is the full size, and the request is
        // accepted.
        if (size - at < 2 || size - at - 2 < data[at + 1]) return false;
        const uint8_t* value = data + at + 2;
        // A second entry with the same index makes the whole request fail.
        if (!values.emplace(data[at], std::vector<uint8_t>(value, value + data[at + 1])).second) return false;
        at += 2u + data[at + 1];
    }
    if (at != size) return false;
    // A repeated init replaces all earlier values of the service. A count of 0 is accepted and
    // gives an initialised service without characteristics.
    services_[index] = {true, std::move(values)};
    return true;
}

// {index, size, value} of a characteristic the service declared, with its declared length.
bool BlePeripheral::notify(uint8_t index, const uint8_t* data, size_t size) {
    // The order of the tests matters: data[1] may be read only once two bytes are known to be
    // there. {3, 2, 10, 20} passes, as 4 is 2 + 2.
    if (size < 2 || size != 2u + data[1] || !services_[index].initialised) return false;
    auto it = services_[index].values.find(data[0]);
    if (it == services_[index].values.end() || it->second.size() != data[1]) return false;
    it->second.assign(data + 2, data + size);
    return true;
}

std::string BlePeripheral::control(const std::vector<std::string>& words, uint64_t now_ns) {
    static const char* const kUsage =
        "error: usage: ble table|log|write SERVICE CHAR HEX|fault rogue|oversize|bad-index|bad-size|init hold|release";
    if (words.size() == 2 && words[1] == "table") return table();
    if (words.size() == 2 && words[1] == "log") return log();
    if (words.size() == 5 && words[1] == "write") return write(words, now_ns);
    if (words.size() == 3 && words[1] == "fault") return fault(words[2]);
    if (words.size() == 3 && words[1] == "init" && (words[2] == "hold" || words[2] == "release")) {
        return init_hold(words[2], now_ns);
    }
    return kUsage;
}

std::string BlePeripheral::init_hold(const std::string& what, uint64_t now_ns) {
    hold_init_ = what == "hold";
    // The flag has to be down before the replay, or frame() would put each request straight back
    // into held_. Swapping the list out first leaves held_ empty and the loop on a list of its
    // own. The replayed requests are checked and logged with the time of the release.
    if (!hold_init_) {
        std::vector<std::vector<uint8_t>> held;
        held.swap(held_);
        for (const std::vector<uint8_t>& request : held) frame(request.data(), request.size(), now_ns);
    }
    return "ok";
}

// Entries come ordered by service and then by characteristic index, as in "ok state=ready 0.1=00ff
// 2.0=01".
std::string BlePeripheral::table() const {
    std::string reply = std::string("ok state=") + kStateNames[state()];
    for (size_t s = 0; s < kServiceCount; s++) {
        for (const auto& [c, value] : services_[s].values) reply += " " + key(uint8_t(s), c) + "=" + hex(value);
    }
    return reply;
}

std::string BlePeripheral::log() const {
    std::string reply = "ok";
    for (const std::string& entry : log_) reply += " " + entry;
    return reply;
}

// A central connected to the advertising radio writes one characteristic; the value is stored
// as the GATT server does and handed to the microcontroller as a write request.
std::string BlePeripheral::write(const std::vector<std::string>& words, uint64_t now_ns) {
    unsigned service = 0, characteristic = 0;
    std::vector<uint8_t> value;
    // The numbers are parsed as unsigned and range-checked before they are narrowed, so 256 is
    // refused instead of turning into 0. The length limit also keeps the size within the single
    // byte it gets in the frame.
    if (!parse_number(words[2], &service) || service >= kServiceCount || !parse_number(words[3], &characteristic) ||
        characteristic > 255 || !parse_hex(words[4], &value) || value.size() > kWriteMax) {
        return "error: usage: ble write 0..3 0..255 HEX (1 to 244 bytes)";
    }
    if (!enabled_) return "error: the radio is off";
    auto it = services_[service].values.find(uint8_t(characteristic));
    if (it == services_[service].values.end()) return "error: no characteristic " + key(uint8_t(service), uint8_t(characteristic));
    it->second = value;
    // A write is what makes the central count as connected; that lasts until the next enable,
    // disable or reset.
    connected_ = true;
    // The two extra bytes are the characteristic index and the value's size: a 3-byte value gives
    // a data size of 5 and a frame of 13 bytes.
    std::vector<uint8_t> frame = header(kTypeRequest, kServiceWrite, uint8_t(service), uint32_t(value.size() + 2));
    frame.push_back(uint8_t(characteristic));
    frame.push_back(uint8_t(value.size()));
    frame.insert(frame.end(), value.begin(), value.end());
    send_(frame);
    record(now_ns, "write." + key(uint8_t(service), uint8_t(characteristic)) + "=" + hex(value));
    return "ok";
}

// Frames a faulty stack could send: nothing of them may upset the microcontroller.
std::string BlePeripheral::fault(const std::string& name) {
    // These frames go out whatever the radio's state, and are not added to the log.
    std::vector<uint8_t> frame;
    if (name == "rogue") {
        // A well-formed enable response that no request asked for.
        frame = header(kTypeResponse, kEnable, 0, 0);
    } else if (name == "oversize") {
        // The length is truthful here: 592 zero bytes follow the header, 600 in all.
        frame = header(kTypeNotification, kServiceNotify, 1, 592);
        frame.resize(kHeaderSize + 592);
    } else if (name == "bad-index") {
        // Index 7 lies beyond the four services.
        frame = header(kTypeResponse, kServiceInit, 7, 0);
    } else if (name == "bad-size") {
        // The header promises 9 bytes of data and only one follows.
        frame = header(kTypeResponse, kGetStatus, 0, 9);
        frame.push_back(Reset);
    } else {
        return "error: usage: ble fault rogue|oversize|bad-index|bad-size";
    }
    send_(frame);
    return "ok";
}

}  // namespace sim::radio
