// The coprocessor's serial bootloader on USART2, entered when the strap is low as its reset
// ends: a text menu of single keys at 115200 baud (its version, a speed menu with the switch
// confirmed by 0x55 leaders, image kind and slot), a Kermit receiver that stores each image
// per kind and slot in the board's radio folder, and a verdict after a delay. Each reply is a
// burst of its own. The tester's settings (sim/host/CONTROL.md, `bootloader`) outlive its
// resets. Host code.
#pragma once

#include "kermit_receiver.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::radio {

class Bootloader {
public:
    struct Chip {
        // Characters for the microcontroller's USART2 from `at_ns` on, at `baud`.
        std::function<void(uint64_t at_ns, uint32_t baud, std::vector<uint8_t> bytes)> send;
        std::function<uint64_t()> now;  // when what the chip does now reaches the wire
        std::function<void(uint64_t delay_ns, std::function<void()> work)> after;
    };

    Bootloader(std::string dir, Chip chip) : dir_(std::move(dir)), chip_(std::move(chip)) {}
    void boot();
    void reset();
    // One character the microcontroller sent at `baud`.
    void input(uint8_t byte, uint32_t baud);
    std::string control(const std::vector<std::string>& words);

private:
    enum class State { Off, Leader, Menu, SpeedMenu, SpeedDead, SpeedLeader, Slot, Kermit, Installing };
    // Faults of its own besides the Kermit receiver's: every reply garbage, its Kermit answers
    // garbage, or a first prompt that never ends.
    enum class Fault { None, Garbage, GarbageKermit, Endless };

    void send(std::string_view text);
    void send_bytes(std::vector<uint8_t> bytes, bool continued = false);
    void menu();
    void key(uint8_t byte);
    void speed_key(uint8_t byte);
    void slot_key(uint8_t byte);
    void kermit_byte(uint8_t byte);
    bool store_image();
    std::vector<uint8_t> garbage(size_t size);
    void endless_prompt(uint64_t generation);

    std::string dir_;
    Chip chip_;

    // The tester's settings.
    uint32_t baud_max_ = 921600;
    bool silent_ = false;
    bool fail_verdict_ = false;
    uint64_t verdict_delay_ns_ = 2'000'000'000;
    KermitReceiver::Settings kermit_settings_;
    Fault fault_ = Fault::None;
    unsigned stall_after_ = 0;  // the Kermit packet after which it answers nothing (0: never)
    uint32_t garbage_seed_ = 1;
    std::vector<uint8_t> keys_;  // every key taken since the tester cleared the record
    std::vector<std::string> packets_;

    // The chip's state, cleared by its reset.
    State state_ = State::Off;
    uint32_t baud_ = 115200;
    uint64_t line_free_ns_ = 0;
    unsigned leaders_ = 0;
    bool nwp_ = false;
    char slot_ = 0;
    std::unique_ptr<KermitReceiver> receiver_;
    bool stalled_ = false;
    uint64_t generation_ = 0;  // one per boot: work scheduled before a reset ends with it
};

}  // namespace sim::radio
