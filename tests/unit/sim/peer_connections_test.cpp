// The table of outside peers' connections, fed with the frames that cross between slirp and the
// device.
#include "sim/host/peer_connections.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using sim::host::PeerConnections;

// Bits of the flags byte at offset 13 of the TCP header.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;
constexpr int64_t kSecond = 1'000'000'000;
constexpr uint8_t kPeer[4] = {10, 0, 4, 21};
constexpr uint8_t kDevice[4] = {10, 0, 4, 20};

enum Way { ToDevice, FromDevice };

// An Ethernet frame with an IPv4 TCP segment between the peer's `peer_port` and port 80.
std::vector<uint8_t> segment(Way way, uint16_t peer_port, uint8_t flags, size_t payload = 0) {
    // 14 bytes of Ethernet header, then 20 of IPv4 and 20 of TCP without options. What is not set
    // below stays zero, including the MAC addresses and both checksums, so the table must not
    // depend on them.
    std::vector<uint8_t> f(14 + 20 + 20 + payload, 0);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    // Version 4 and a header of 5 words, which is 20 bytes.
    ip[0] = 0x45;
    // The total length is big-endian and leaves out the Ethernet header: a payload of 100 gives
    // 140, stored as 00 8C.
    ip[2] = uint8_t((20 + 20 + payload) >> 8);
    ip[3] = uint8_t(20 + 20 + payload);
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t* src = way == ToDevice ? kPeer : kDevice;
    const uint8_t* dst = way == ToDevice ? kDevice : kPeer;
    std::copy(src, src + 4, ip + 12);
    std::copy(dst, dst + 4, ip + 16);
    uint8_t* tcp = ip + 20;
    // The device's port is 80 in both directions, so only the peer's port tells the test's
    // connections apart.
    const uint16_t from = way == ToDevice ? peer_port : 80, to = way == ToDevice ? 80 : peer_port;
    tcp[0] = uint8_t(from >> 8);
    tcp[1] = uint8_t(from);
    tcp[2] = uint8_t(to >> 8);
    tcp[3] = uint8_t(to);
    // The data offset sits in the upper four bits and counts words: 5 for 20 bytes.
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    return f;
}

struct Step {
    Way way;
    uint16_t port;
    uint8_t flags;
    size_t payload = 0;
    int64_t at_s = 0;  // host time of the frame
};

// The direction picks both the addresses in the frame and the table method that sees it; seconds
// become the nanoseconds the table works in.
void feed(PeerConnections* table, const Step& s) {
    const std::vector<uint8_t> f = segment(s.way, s.port, s.flags, s.payload);
    if (s.way == ToDevice) {
        table->to_device(f.data(), f.size(), s.at_s * kSecond);
    } else {
        table->from_device(f.data(), f.size(), s.at_s * kSecond);
    }
}

struct Case {
    std::string name;
    std::vector<Step> steps;
    size_t open;  // connections open after the steps
};

// A connection closes on one RST or on a FIN from each side, in either order. In the case with a
// repeated SYN, the device's earlier FIN must be forgotten: the peer's FIN is then the only one,
// and the connection stays open. For an unknown connection, a peer's ACK with 50 bytes opens an
// entry, but one without data does not, or the last ACK after a close would bring the connection
// back.
const std::vector<Case> kCases = {
    {"handshake opens",
     {{ToDevice, 5000, SYN}, {FromDevice, 5000, SYN | ACK}, {ToDevice, 5000, ACK}}, 1},
    {"a SYN alone opens: the device has not answered yet", {{ToDevice, 5000, SYN}}, 1},
    {"device FIN then peer FIN closes",
     {{ToDevice, 5000, SYN}, {FromDevice, 5000, SYN | ACK}, {ToDevice, 5000, ACK, 100},
      {FromDevice, 5000, ACK, 300}, {FromDevice, 5000, FIN | ACK}, {ToDevice, 5000, FIN | ACK}}, 0},
    {"peer FIN then device FIN closes",
     {{ToDevice, 5000, SYN}, {ToDevice, 5000, FIN | ACK}, {FromDevice, 5000, ACK},
      {FromDevice, 5000, FIN | ACK}}, 0},
    {"half closed stays open",
     {{ToDevice, 5000, SYN}, {FromDevice, 5000, FIN | ACK}, {ToDevice, 5000, ACK, 10}}, 1},
    {"the device's RST closes", {{ToDevice, 5000, SYN}, {FromDevice, 5000, RST | ACK}}, 0},
    {"the peer's RST closes", {{ToDevice, 5000, SYN}, {FromDevice, 5000, SYN | ACK}, {ToDevice, 5000, RST}}, 0},
    {"idle for a minute stays open", {{ToDevice, 5000, SYN}, {ToDevice, 5000, ACK, 10, 60}}, 1},
    {"two connections, one closes",
     {{ToDevice, 5000, SYN}, {ToDevice, 5001, SYN}, {FromDevice, 5000, RST}}, 1},
    {"a SYN again starts the connection over",
     {{ToDevice, 5000, SYN}, {FromDevice, 5000, FIN}, {ToDevice, 5000, SYN}, {ToDevice, 5000, FIN}}, 1},
    {"the device's frames alone open nothing",
     {{FromDevice, 5000, SYN}, {FromDevice, 5000, ACK, 100}, {FromDevice, 5000, FIN}}, 0},
    {"the peer's data after a dropped entry opens it again", {{ToDevice, 5000, ACK, 50}}, 1},
    {"a bare ACK of an unknown connection opens nothing", {{ToDevice, 5000, ACK}, {ToDevice, 5000, FIN | ACK}}, 0},
};

TEST(PeerConnections, FollowsEachConnectionFromSynToItsEnd) {
    for (const Case& c : kCases) {
        PeerConnections table;
        for (const Step& s : c.steps) feed(&table, s);
        // Expiry runs at the time of the last frame, so it must not remove a connection that has
        // just spoken.
        table.expire(c.steps.back().at_s * kSecond);
        EXPECT_EQ(table.count(), c.open) << c.name;
        EXPECT_EQ(table.active(), c.open > 0) << c.name;
    }
}

TEST(PeerConnections, AConnectionWhoseEndWasLostIsDroppedAfterItsSilence) {
    PeerConnections table;
    feed(&table, {ToDevice, 5000, SYN, 0, 0});
    // The silence counts from the last frame in either direction, here the device's at 100 s, and
    // not from the SYN at 0 s.
    feed(&table, {FromDevice, 5000, ACK, 10, 100});
    // Silent for exactly the limit is still open; one nanosecond more drops it.
    table.expire(100 * kSecond + PeerConnections::kSilenceNs);
    EXPECT_TRUE(table.active());
    table.expire(100 * kSecond + PeerConnections::kSilenceNs + 1);
    EXPECT_FALSE(table.active());
}

TEST(PeerConnections, AFullTableDropsTheConnectionSilentForLongest) {
    PeerConnections table;
    // Port 6000 is heard at 1 s, 6001 at 2 s and so on, until the table is full.
    for (uint16_t i = 0; i < PeerConnections::kMax; i++) feed(&table, {ToDevice, uint16_t(6000 + i), SYN, 0, i + 1});
    feed(&table, {ToDevice, 6000, ACK, 0, 100});  // the first one speaks again: the second is stalest
    feed(&table, {ToDevice, 7000, SYN, 0, 101});
    EXPECT_EQ(table.count(), PeerConnections::kMax);
    // An RST for 6001 leaves the count unchanged, which shows that this was the entry dropped. The
    // RSTs for 6000 and 7000 below each lower it by one, so both were present.
    feed(&table, {FromDevice, 6001, RST, 0, 102});  // no longer there
    EXPECT_EQ(table.count(), PeerConnections::kMax);
    feed(&table, {FromDevice, 6000, RST, 0, 102});
    feed(&table, {FromDevice, 7000, RST, 0, 102});
    EXPECT_EQ(table.count(), PeerConnections::kMax - 2);
}

// Frames that are no IPv4 TCP segment, or claim more than they carry, change nothing.
TEST(PeerConnections, OtherAndMalformedFramesChangeNothing) {
    std::vector<std::vector<uint8_t>> frames;
    // Every frame but the empty one starts as a SYN that would open a connection, so the change
    // made to it is the only reason for it to be ignored.
    auto syn = [] { return segment(ToDevice, 5000, SYN); };
    std::vector<uint8_t> f = syn();
    f[13] = 0x06;  // ARP
    frames.push_back(f);
    f = syn();
    f[14 + 9] = 17;  // UDP
    frames.push_back(f);
    f = syn();
    f[14] = 0x65;  // IPv6 version in an IPv4 frame
    frames.push_back(f);
    f = syn();
    f[14] = 0x4f;  // a 60-byte IP header in a 40-byte packet
    frames.push_back(f);
    f = syn();
    // Claims 200 bytes where the frame carries 40.
    f[14 + 3] = 200;  // a total length beyond the frame
    frames.push_back(f);
    f = syn();
    // An offset of 15 words, where only 20 bytes of TCP follow the IP header.
    f[14 + 20 + 12] = 0xf0;  // a 60-byte TCP header
    frames.push_back(f);
    f = syn();
    // The low byte of the fragment offset. Such a fragment carries no TCP header, so its first
    // bytes must not be read as ports and flags.
    f[14 + 7] = 8;  // a later fragment
    frames.push_back(f);
    f = syn();
    f.resize(14 + 20 + 19);  // cut short
    // The total length is lowered to match, so the IP header agrees with the frame and only the
    // TCP header, with 19 of its 20 bytes, is too short.
    f[14 + 3] = 39;
    frames.push_back(f);
    // An empty frame has no byte to read and its data pointer may be null, so the size has to be
    // checked first.
    frames.push_back({});
    PeerConnections table;
    for (const auto& frame : frames) {
        table.to_device(frame.data(), frame.size(), 0);
        EXPECT_FALSE(table.active()) << "frame " << &frame - frames.data();
    }
}

}  // namespace
