// The messages between zelkora-sim and the coprocessor model (sim/radio/README.md): host code
// shared by both ends. One message is one datagram of the SOCK_SEQPACKET socket.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::radio::wire {

enum class Kind : uint8_t {
    // zelkora-sim -> model
    Hello = 1,      // a process image of the microcontroller joined; data: pin levels
    Usart1 = 2,     // one character the microcontroller sent on USART1
    Usart2 = 3,     // one character on USART2, then the u32 rate the port sent it at
    Pins = 4,       // new pin levels (kPin* bits)
    Control = 5,    // a control-socket line for the model
    PowerOff = 6,   // the board lost power: the model ends
    // model -> zelkora-sim
    ToUsart1 = 16,  // characters for the microcontroller's USART1 receiver
    ToUsart2 = 17,  // u32 rate, then the characters for USART2's receiver
    Abort1 = 18,    // characters handed over on USART1 but not yet on the wire are dropped
    CtsGrant = 19,  // u32: USART1 may send this many more characters
    CtsHold = 20,   // u8: 1 holds CTS whatever the credit, 0 releases it
    Irq = 21,       // u8: 1 drives the interrupt line low, 0 releases it
    Reply = 22,     // the answer line to the oldest Control
    Next = 23,      // at_ns: the model's next output of its own (UINT64_MAX: none)
    Peers = 24,     // u8: 1 while a real outside peer holds a connection through a forwarded port
};

inline constexpr uint8_t kPinReset = 1;   // PA4 high: running
inline constexpr uint8_t kPinStrap = 2;   // PC7 high: normal boot
inline constexpr uint8_t kPinIrq = 4;     // PC6 high: released

inline constexpr uint64_t kNever = UINT64_MAX;
// How long after a character the model's reaction can arrive: zelkora-sim sends what it has
// collected at the latest this long after its first item, so no answer lies in its past.
inline constexpr uint64_t kLatencyNs = 100'000;
inline constexpr size_t kMaxMessage = 200'000;
inline constexpr uint32_t kUsart1Baud = 11'250'000;

struct Item {
    Kind kind;
    uint64_t at_ns = 0;
    std::vector<uint8_t> data;
};

struct Message {
    uint64_t now_ns = 0;
    std::vector<Item> items;
};

std::vector<uint8_t> encode(const Message& message);
// False for a malformed message.
bool decode(std::span<const uint8_t> bytes, Message* message);

inline std::vector<uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string bytes_text(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }
std::vector<uint8_t> u32_bytes(uint32_t value);
uint32_t bytes_u32(const std::vector<uint8_t>& data);

}  // namespace sim::radio::wire
