// The receiving end of a Kermit transfer, as the coprocessor's bootloader runs it: one file per
// session, type-1 block checks, control-prefix decoding, short and long packets. Every packet's
// check, length and sequence number is checked; a good one is answered with a short ACK of its
// sequence number, a bad one with a NAK of the number expected. Host code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::radio {

class KermitReceiver {
public:
    struct Settings {
        uint32_t maxl = 94;      // what the Send-Init's ACK offers
        uint32_t maxlx = 9024;
        bool long_packets = true;  // announced in CAPAS; long packets are refused without it
        unsigned capas_more = 0;   // further CAPAS bytes after the first (continuation bits)
        unsigned nak_every = 0;  // NAK every Nth packet (0: never)
        bool bad_check = false;  // the next ACK after the File header goes out with a wrong check
        bool bad_seq = false;    // ... or with a wrong sequence number
    };
    enum class State { Idle, Receiving, Done, Failed };

    explicit KermitReceiver(Settings settings) : settings_(settings) {}
    // One byte from the sender; what to answer goes to `reply` (appended).
    void byte(uint8_t b, std::vector<uint8_t>* reply);
    State state() const { return state_; }
    const std::vector<uint8_t>& file() const { return file_; }
    const std::string& file_name() const { return name_; }
    // One word per packet received: its type and sequence number ("S0", "D2", "!5" for a bad one).
    const std::vector<std::string>& packets() const { return packets_; }

    static uint8_t check(const uint8_t* bytes, size_t size);

private:
    void packet_done(std::vector<uint8_t>* reply);
    void answer(char type, uint8_t seq, const std::vector<uint8_t>& data, std::vector<uint8_t>* reply);
    void decode(const std::vector<uint8_t>& data);

    Settings settings_;
    State state_ = State::Idle;
    std::vector<uint8_t> packet_;  // from LEN to the check, as received
    size_t expected_ = 0;          // bytes of packet_ still to come (0: not yet known)
    bool in_packet_ = false;
    uint8_t next_seq_ = 0;
    unsigned count_ = 0;    // packets taken
    unsigned offered_ = 0;  // good packets seen, NAKed ones included
    std::vector<uint8_t> file_;
    std::string name_;
    std::vector<std::string> packets_;
    uint8_t qctl_ = '#';
};

}  // namespace sim::radio
