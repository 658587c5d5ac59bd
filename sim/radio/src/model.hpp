// The coprocessor ("917") as the microcontroller sees it: its side of the framed link with the
// sync handshake, the input channel fed by keys, switch and encoder, the status-light commands
// it records, its shell, its reset and boot strap, and the faults tests inject. It has no clock:
// each exchange brings the time and the inputs, and the model answers with what it sends and
// when (sim/radio/README.md).
#pragma once

#include "ble_model.hpp"
#include "bootloader.hpp"
#include "sim/radio/wire.hpp"
#include "wifi_station.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim::radio {

inline constexpr size_t kFrameSize = 1024;
inline constexpr size_t kFrameMaxData = 1019;
inline constexpr uint8_t kChannelInput = 0;
inline constexpr uint8_t kChannelStatusLights = 3;
inline constexpr uint8_t kChannelCli = 4;
inline constexpr uint8_t kChannelUserData = 6;

uint16_t frame_crc(const uint8_t* data, size_t size);
// A whole frame: channel, data_size, data, check over channel, size and data.
std::array<uint8_t, kFrameSize> frame_build(uint8_t channel, const std::vector<uint8_t>& data);

class Model {
public:
    // `dir`: the board's radio folder, which holds the persisted user-data area.
    explicit Model(std::string dir);
    // One exchange: the inputs of `in` in order, then the model's own work up to in.now_ns.
    wire::Message exchange(const wire::Message& in);
    bool power_off() const { return power_off_; }
    // The Wi-Fi station and its network; `wake` asks the simulator for an exchange.
    bool start_wifi(const WifiOptions& options, std::function<void()> wake, std::string* error);
    WifiStation& wifi() { return wifi_; }

private:
    enum class Mode { Reset, Bootloader, Normal };
    enum class Fault { None, CtsHeld, NoAnswer };

    void input(const wire::Item& item);
    void run_timers(uint64_t until);
    void at(uint64_t when, std::function<void()> work);
    void emit(wire::Kind kind, std::vector<uint8_t> data = {});

    void hello(uint8_t levels);
    void pins(uint8_t levels);
    void boot(bool power_on);
    void hold_reset();
    void enter_sync();
    void request_resync();
    void usart1(uint8_t byte);
    void frame_received();
    void send_frame(uint8_t channel, const std::vector<uint8_t>& data);
    void send_raw(const std::array<uint8_t, kFrameSize>& frame, bool injected = false);
    void drain_queue();
    bool talking() const;

    void shell_message(const uint8_t* data, size_t size);
    void shell_print(std::string_view text);
    // Output of its own (a report, a tester's line) starts on a line of its own.
    void shell_print_line(const std::string& text);
    void shell_run(const std::string& line);
    bool test_program_run(const std::vector<std::string>& words);
    void test_program_report(uint64_t generation);
    void test_program_end();
    std::string test_command(const std::vector<std::string>& words);

    std::string control(const std::string& line);
    std::string key_command(const std::vector<std::string>& words);
    std::string radio_command(const std::vector<std::string>& words);
    void input_message(uint8_t device, uint8_t a, uint8_t b);

    void open_user_data();
    void save_user_data();
    void user_data_frame(const uint8_t* data, size_t size);
    void user_data_answer(uint32_t cmd, uint32_t address, const uint8_t* data, size_t size);
    void user_data_rogue();
    unsigned user_data_rogues_ = 0;  // which wrong frame goes next
    std::string user_data_command(const std::vector<std::string>& words);

    std::string dir_;
    WifiStation wifi_;
    std::vector<uint8_t> user_data_;
    bool power_off_ = false;

    // Settings of the tester, kept across the coprocessor's resets.
    bool silent_ = false;
    uint8_t switch_position_ = 0;
    std::deque<std::array<uint8_t, 4>> lights_;  // the newest kLightsKept
    unsigned boots_ = 0;
    unsigned frames_ = 0;  // valid frames received
    std::deque<std::string> shell_log_;  // the newest command lines its shell ran
    struct TestReport {
        uint32_t period_ms = 1000;
        int64_t tx_dones = 25, rssi = -55, crc_fail_cnt = 0, crc_pass_cnt = 0;
    } test_report_;

    // The chip's state, cleared by its reset.
    Mode mode_ = Mode::Reset;
    uint8_t levels_ = 0;
    bool joined_ = false;
    bool sync_mode_ = false;
    bool irq_driven_ = false;
    uint64_t holdoff_until_ = 0;
    std::vector<uint8_t> rx_;
    struct Queued {
        std::array<uint8_t, kFrameSize> frame;
        bool injected;  // a tester's bad frame, which ends with the microcontroller's reset
    };
    std::deque<Queued> tx_queue_;
    bool shell_open_ = false;
    bool shell_at_line_start_ = true;
    // The radio test programs of its shell: one runs while the session lasts, sending reports
    // while it transmits or receives.
    enum class TestProgram { None, BlePer, WifiRf };
    TestProgram test_program_ = TestProgram::None;
    bool test_running_ = false;
    uint64_t test_generation_ = 0;
    std::string shell_line_;
    Fault fault_ = Fault::None;
    bool resync_in_flight_ = false;
    uint32_t consumed_ = 0;

    bool nwp_ready_ = false;
    enum class UserDataFault { None, Silent, Nack, Short, WrongSize, WrongType, Rogue };
    UserDataFault user_data_fault_ = UserDataFault::None;

    Bootloader bootloader_{dir_, {[this](uint64_t at, uint32_t baud, std::vector<uint8_t> bytes) {
                                      std::vector<uint8_t> item = wire::u32_bytes(baud);
                                      item.insert(item.end(), bytes.begin(), bytes.end());
                                      out_.items.push_back({wire::Kind::ToUsart2, at, std::move(item)});
                                  },
                                  [this] { return stamp_; },
                                  [this](uint64_t delay, std::function<void()> work) {
                                      at(stamp_ + delay, std::move(work));
                                  }}};
    BlePeripheral ble_{[this](const std::vector<uint8_t>& data) { send_frame(kChannelBle, data); }};

    std::multimap<uint64_t, std::function<void()>> timers_;
    uint64_t now_ = 0;
    uint64_t stamp_ = 0;  // when what the model does now reaches the wire
    wire::Message out_;
};

}  // namespace sim::radio
