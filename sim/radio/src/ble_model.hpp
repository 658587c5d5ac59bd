// The coprocessor's BLE peripheral on link channel 5: the GATT server whose values the
// microcontroller supplies (ServiceInit, notifications), the radio switched on and off, and a
// simulated central that writes characteristics. Tests read its table and what it received.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim::radio {

inline constexpr uint8_t kChannelBle = 5;

class BlePeripheral {
public:
    // Sends one message (a BLE frame) to the microcontroller on the BLE channel.
    using Send = std::function<void(const std::vector<uint8_t>&)>;
    explicit BlePeripheral(Send send) : send_(std::move(send)) {}

    // A message the microcontroller sent on the BLE channel at now_ns.
    void frame(const uint8_t* data, size_t size, uint64_t now_ns);
    // The tester's `ble ...` command, split into words (words[0] is "ble").
    std::string control(const std::vector<std::string>& words, uint64_t now_ns);
    // The chip's reset: the GATT server and the radio start over; the record of frames stays.
    void reset();

private:
    struct Service {
        bool initialised = false;
        std::map<uint8_t, std::vector<uint8_t>> values;  // by the characteristic's link index
    };

    uint8_t state() const;
    void answer(uint8_t command, uint8_t index, const std::vector<uint8_t>& data = {});
    bool service_init(uint8_t index, const uint8_t* data, size_t size);
    bool notify(uint8_t index, const uint8_t* data, size_t size);
    void record(uint64_t now_ns, const std::string& what);
    std::string table() const;
    std::string log() const;
    std::string write(const std::vector<std::string>& words, uint64_t now_ns);
    std::string fault(const std::string& name);
    std::string init_hold(const std::string& what, uint64_t now_ns);

    Send send_;
    std::array<Service, 4> services_;
    bool enabled_ = false;
    bool connected_ = false;
    bool hold_init_ = false;                    // a slow stack: ServiceInit requests wait
    std::vector<std::vector<uint8_t>> held_;   // until released, in order
    std::deque<std::string> log_;
};

}  // namespace sim::radio
