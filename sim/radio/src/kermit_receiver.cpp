/*
 * Takes a Kermit transfer one byte at a time and builds the answer to each packet. byte() finds
 * the packet's bounds, packet_done() checks it and acts on its type, decode() undoes the control
 * prefixes into file_, and answer() writes the reply. next_seq_ ties them together: a good packet
 * is taken only with that number and then moves it on, so a repeated packet adds its data once.
 * After Done or Failed further bytes are ignored.
 */
#include "kermit_receiver.hpp"

namespace sim::radio {
namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kCr = 0x0D;
constexpr size_t kLongHeader = 6;  // LEN SEQ TYPE LENX1 LENX2 HCHECK
constexpr size_t kFileMax = 8u << 20;

uint8_t tochar(uint32_t x) { return uint8_t(x + 32); }
int unchar(uint8_t c) { return int(c) - 32; }

}  // namespace

// Type-1 check: the top two bits of the byte sum are folded into the low six. A sum of 0xC5 gives
// 0xC5 + 3 = 0xC8, of which 8 is kept and sent as '('.
uint8_t KermitReceiver::check(const uint8_t* bytes, size_t size) {
    unsigned s = 0;
    for (size_t i = 0; i < size; i++) s += bytes[i];
    s &= 0xFF;
    return tochar((s + ((s & 0xC0) >> 6)) & 0x3F);
}

void KermitReceiver::byte(uint8_t b, std::vector<uint8_t>* reply) {
    if (state_ == State::Done || state_ == State::Failed) return;
    if (b == kSoh) {  // a mark always starts a packet afresh
        in_packet_ = true;
        packet_.clear();
        expected_ = 0;
        return;
    }
    if (!in_packet_) return;
    // expected_ is the full size from LEN to the check, so the byte met here follows the check and
    // must be the CR.
    if (expected_ && packet_.size() == expected_) {
        in_packet_ = false;
        if (b == kCr) {
            packet_done(reply);
        } else {
            packets_.push_back("!" + std::to_string(next_seq_));
            answer('N', next_seq_, {}, reply);
        }
        return;
    }
    packet_.push_back(b);
    if (packet_.size() == 1) {
        int len = unchar(b);
        if (len == 0 && settings_.long_packets) return;  // long: its length follows the type
        // LEN counts SEQ, TYPE, data and check, so an empty packet has 3: '#' is 35 - 32 = 3, and
        // expected_ becomes 4.
        if (len < 3 || len > int(settings_.maxl)) {
            in_packet_ = false;
            packets_.push_back("!" + std::to_string(next_seq_));
            answer('N', next_seq_, {}, reply);
            return;
        }
        expected_ = 1 + size_t(len);
    } else if (packet_.size() == kLongHeader && unchar(packet_[0]) == 0) {
        // Two base-95 digits that count data and check: 2 and 10 give 200, 94 and 94 give 9024.
        int lenx = unchar(packet_[3]) * 95 + unchar(packet_[4]);
        if (unchar(packet_[3]) < 0 || unchar(packet_[4]) < 0 || lenx < 1 || lenx > int(settings_.maxlx)) {
            in_packet_ = false;
            packets_.push_back("!" + std::to_string(next_seq_));
            answer('N', next_seq_, {}, reply);
            return;
        }
        expected_ = kLongHeader + size_t(lenx);
    }
}

void KermitReceiver::packet_done(std::vector<uint8_t>* reply) {
    const bool is_long = unchar(packet_[0]) == 0;
    const size_t data_at = is_long ? kLongHeader : 3;
    bool good = packet_.size() > data_at && packet_.back() == check(packet_.data(), packet_.size() - 1);
    if (good && is_long) good = packet_[5] == check(packet_.data(), 5);
    uint8_t seq = uint8_t(unchar(packet_[1]) & 0x3F);
    char type = char(packet_[2]);
    if (!good || unchar(packet_[1]) < 0 || unchar(packet_[1]) > 63) {
        packets_.push_back("!" + std::to_string(next_seq_));
        return answer('N', next_seq_, {}, reply);
    }
    // The previous number, wrapping from 0 to 63. Without the count_ test a first packet numbered
    // 63 would pass for a repeat.
    if (seq == uint8_t((next_seq_ + 63) % 64) && count_ > 0) {
        return answer('Y', seq, {}, reply);  // our ACK was lost: the sender repeats
    }
    if (seq != next_seq_) {
        packets_.push_back("!" + std::to_string(next_seq_));
        return answer('N', next_seq_, {}, reply);
    }
    packets_.push_back(std::string(1, type) + std::to_string(seq));
    // Refused before next_seq_ moves, so the sender's repeat is taken as new. With 3, the third,
    // sixth and ninth good packets are refused.
    if (settings_.nak_every && ++offered_ % settings_.nak_every == 0) return answer('N', seq, {}, reply);
    count_++;
    std::vector<uint8_t> data(packet_.begin() + long(data_at), packet_.end() - 1);
    next_seq_ = uint8_t((seq + 1) % 64);
    switch (type) {
    case 'S': {
        if (data.size() >= 6) qctl_ = data[5];
        std::vector<uint8_t> params = {tochar(settings_.maxl), tochar(5), tochar(0), 0x40, tochar(kCr), '#', 'N',
                                       '1', ' '};
        // CAPAS: long packets (2) in the first byte, continuation (1) in all but the last.
        for (unsigned i = 0; i <= settings_.capas_more; i++) {
            // With long packets and capas_more = 2 the values are 3, 1, 0.
            const uint32_t bits = (i == 0 && settings_.long_packets ? 2 : 0) | (i < settings_.capas_more ? 1 : 0);
            params.push_back(tochar(bits));
        }
        params.insert(params.end(), {tochar(0), tochar(settings_.maxlx / 95), tochar(settings_.maxlx % 95)});
        state_ = State::Receiving;
        return answer('Y', seq, params, reply);
    }
    case 'F':
        name_.assign(data.begin(), data.end());
        return answer('Y', seq, {}, reply);
    case 'D':
        decode(data);
        if (state_ == State::Failed) return answer('E', seq, {}, reply);
        if (settings_.bad_check || settings_.bad_seq) {
            std::vector<uint8_t> ack;
            answer('Y', settings_.bad_seq ? uint8_t((seq + 7) % 64) : seq, {}, &ack);
            // The check stands just before the closing CR. Adding 1 within six bits makes it wrong
            // but still printable.
            if (settings_.bad_check) ack[ack.size() - 2] = tochar((unchar(ack[ack.size() - 2]) + 1) & 0x3F);
            settings_.bad_check = settings_.bad_seq = false;
            reply->insert(reply->end(), ack.begin(), ack.end());
            return;
        }
        return answer('Y', seq, {}, reply);
    case 'B':
        state_ = State::Done;
        return answer('Y', seq, {}, reply);
    case 'E':
        state_ = State::Failed;
        return;
    default:  // Z, attributes: taken as they come
        return answer('Y', seq, {}, reply);
    }
}

void KermitReceiver::answer(char type, uint8_t seq, const std::vector<uint8_t>& data, std::vector<uint8_t>* reply) {
    std::vector<uint8_t> body = {tochar(uint32_t(data.size() + 3)), tochar(seq), uint8_t(type)};
    body.insert(body.end(), data.begin(), data.end());
    reply->push_back(kSoh);
    reply->insert(reply->end(), body.begin(), body.end());
    reply->push_back(check(body.data(), body.size()));
    reply->push_back(kCr);
}

void KermitReceiver::decode(const std::vector<uint8_t>& data) {
    for (size_t i = 0; i < data.size(); i++) {
        uint8_t c = data[i];
        if (c == qctl_) {
            if (++i == data.size()) {
                state_ = State::Failed;
                return;
            }
            c = data[i];
            uint8_t low = c & 0x7F;
            // Only 63 to 95, bit 7 aside, stand for control characters: "#M" becomes 0x0D and "#?"
            // becomes 0x7F. Anything else is literal, so "##" is one '#'.
            if (low >= 63 && low <= 95) c ^= 64;
        }
        if (file_.size() >= kFileMax) {
            state_ = State::Failed;
            return;
        }
        file_.push_back(c);
    }
}

}  // namespace sim::radio
