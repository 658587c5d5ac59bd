// The model side of the USART ports: what sits at the other end of a line (the console, the
// coprocessor model) and what tests and the control socket see. Host code; runs on the core
// unless it says "any thread". Ports are numbered as the instances: 1 USART1 .. 6 USART6.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace sim::mcu {

inline constexpr uint32_t kUsartCount = 6;

// The frame format the registers produce now.
struct UsartLine {
    uint32_t baud = 0;        // effective rate from kernel clock, PRESC, OVER8 and BRR; 0: none
    uint8_t data_bits = 8;    // 7, 8 or 9, parity bit included in the frame as on the chip
    char parity = 'N';        // 'N', 'E' or 'O'
    uint8_t stop_halves = 2;  // stop bits times two: 1, 2, 3 or 4
    bool enabled = false;     // UE
    bool rts_flow = false;    // RTSE
    bool cts_flow = false;    // CTSE
    // Bits per character on the wire (start, data, parity, stop), times two.
    uint32_t frame_halves() const { return 2u + 2u * data_bits + stop_halves; }
};

// The other end of a line. Both callbacks run on the core.
struct UsartPeer {
    // One character has left the port's shift register, in the port's format.
    std::function<void(uint16_t data, const UsartLine& line)> on_transmit;
    // The port's RTS output changed (true: it can take more).
    std::function<void(bool ready)> on_rts;
};

// Attaches the peer of port `n` (replacing an earlier one). An unattached line is idle: what
// the port sends goes nowhere, nothing arrives, and CTS floats high (not clear).
void usart_attach(uint32_t n, UsartPeer peer);
// The peer sends `bytes` at `peer_baud` (0: at whatever rate the port is set to). Characters
// arrive one frame apart; with RTS flow control the peer waits while RTS says not ready, so
// nothing is lost; without, a full receive FIFO overruns. A rate more than 3 % off the port's
// arrives as framing errors.
void usart_receive(uint32_t n, std::span<const uint8_t> bytes, uint32_t peer_baud);
// The peer stops sending: what it handed over but has not put on the wire yet is dropped.
void usart_receive_abort(uint32_t n);
// The peer's CTS level (true: clear to send).
void usart_set_cts(uint32_t n, bool clear);
UsartLine usart_line(uint32_t n);
// The kernel clock the port's clock selection gives.
uint32_t usart_kernel_hz(uint32_t n);

enum class UsartError { Frame, Noise, Parity, Overrun, AutoBaud };
// Raises the error flag as the next received character would (with its interrupt).
void usart_inject_error(uint32_t n, UsartError error);
// Hands everything still in the transmit FIFO and shift register to the peer at once (before
// the process image ends).
void usart_drain(uint32_t n);

// ---- the console: USART6's peer, a 230400 baud 8N1 terminal on standard output or a pty.
inline constexpr uint32_t kConsoleBaud = 230400;

// `pty` makes a pseudo-terminal (kept across resets) and prints its path on standard error.
// Standard input (or the pty) feeds the port's receiver. Registers the "run-until" command.
bool console_start(bool pty, std::string* error);
// True once the console has shown `text` (since this process image started).
bool console_has_shown(std::string_view text);
// What the console has shown since this process image started (tests).
const std::string& console_text();
// The bytes the console has shown since the simulator started, its resets included.
uint64_t console_bytes();

}  // namespace sim::mcu
