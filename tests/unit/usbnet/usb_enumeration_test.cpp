// The simulated host PC enumerates the USB service's device on the OTG_HS model and then
// reaches the USB network through NCM transfer blocks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The host's byte-order functions serve the loopback client below.
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "network.h"
#include "sim/host/usb_host_pc.hpp"
#include "sim/mcu/usb.hpp"
#include "storage_fixture.hpp"
#include "tavo_hal_cortex.h"
#include "tavo_hal_info.h"
#include "tavo_hal_usb.h"
#include "tavo_kernel.h"
#include "tavo_thread.h"
#include "text_count.hpp"
#include "usb_srv.h"

namespace {

using sim::host::Bytes;

Bytes utf16(const std::string& text) {
    Bytes out = {uint8_t(2 + 2 * text.size()), 3};
    for(char c : text) {
        out.push_back(uint8_t(c));
        out.push_back(0);
    }
    return out;
}

// The configuration of one speed: bulk packets of `bulk` bytes, descriptor type `type`.
Bytes configuration(uint8_t type, uint16_t bulk) {
    return {9, type, 94, 0, 2, 1, 0, 0x80, 0xFA,
            8, 11, 0, 2, 2, 0x0D, 0, 0,
            9, 4, 0, 0, 1, 2, 0x0D, 0, 4,
            5, 0x24, 0, 0x10, 0x01,
            5, 0x24, 6, 0, 1,
            13, 0x24, 0x0F, 5, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0,
            6, 0x24, 0x1A, 0, 1, 0,
            7, 5, 0x81, 3, 64, 0, 50,
            9, 4, 1, 0, 0, 0x0A, 0, 1, 0,
            9, 4, 1, 1, 2, 0x0A, 0, 1, 0,
            7, 5, 0x82, 2, uint8_t(bulk), uint8_t(bulk >> 8), 0,
            7, 5, 0x02, 2, uint8_t(bulk), uint8_t(bulk >> 8), 0};
}

Bytes head(const Bytes& bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + long(size));
}

Bytes ms_os_20_set() {
    Bytes set = {10, 0, 0, 0, 0, 0, 3, 6, 178, 0,
                 8, 0, 1, 0, 0, 0, 168, 0,
                 8, 0, 2, 0, 0, 0, 160, 0,
                 20, 0, 3, 0, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 132, 0, 4, 0, 7, 0, 42, 0};
    auto wide = [&set](const std::string& text, int terminators) {
        for(char c : text) set.insert(set.end(), {uint8_t(c), 0});
        for(int i = 0; i < terminators; i++) set.insert(set.end(), {0, 0});
    };
    wide("DeviceInterfaceGUIDs", 1);
    set.insert(set.end(), {80, 0});
    wide("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}", 2);
    return set;
}

std::string mac_text() {
    const uint8_t* mac = tavo_hal_version_get_ble_mac();
    char text[13];
    snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

const Bytes device = {18, 1, 0x10, 2, 0xEF, 2, 1, 64, 0x09, 0x12, 0x31, 0x7A, 1, 1, 1, 2, 3, 1};

std::map<std::string, Bytes> expected_answers() {
    return {
        {"device (first 64)", device},
        {"set address", {}},
        {"device", device},
        {"configuration header", head(configuration(2, 512), 9)},
        {"configuration", configuration(2, 512)},
        {"qualifier", {10, 6, 0x10, 2, 0xEF, 2, 1, 64, 1, 0}},
        {"other-speed configuration header", head(configuration(7, 64), 9)},
        {"other-speed configuration", configuration(7, 64)},
        {"string 0", {4, 3, 0x09, 0x04}},
        {"string 1", utf16("Zelkora")},
        {"string 2", utf16("VIMO USB Ethernet")},
        {"string 3", utf16("0")},
        {"string 4", utf16("Network Interface")},
        {"string 5", utf16(mac_text())},
        {"BOS header", {5, 15, 57, 0, 2}},
        {"BOS", {5, 15, 57, 0, 2,
                 24, 16, 5, 0, 0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76,
                 0x88, 0x15, 0xB6, 0x65, 0x00, 0x01, 1, 1,
                 28, 16, 5, 0, 0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D,
                 0x9E, 0x64, 0x8A, 0x9F, 0, 0, 3, 6, 178, 0, 2, 0}},
        {"WebUSB URL", {16, 3, 0, 'z', 'e', 'l', 'k', 'o', 'r', 'a', '.', 'l', 'o', 'c', 'a', 'l'}},
        {"MS OS 2.0 set", ms_os_20_set()},
        {"set configuration", {}},
        {"data interface on", {}},
    };
}

std::vector<Bytes>& received() {
    static std::vector<Bytes> frames;
    return frames;
}

TavoThread* usb_thread = nullptr;

// The IP stack and "USBSrv", as the start hook and the service table start them.
void start_usb_service() {
    network_on_system_start();
    tavo_hal_usb_init();
    usb_thread = tavo_thread_alloc_ex("USBSrv", 4096, usb_srv, nullptr);
    tavo_thread_start(usb_thread);
}

// Boots storage (on a card without settings), the IP stack and "USBSrv", plugs the PC in and
// runs body once the PC has the device enumerated.
void with_enumerated_device(const std::function<void()>& body) {
    storagetest::Boot boot{.image = storagetest::make_card()};
    storagetest::run(boot, [&](Storage*) {
        start_usb_service();
        sim::host::usb_host_pc_start({.to_network = [](const Bytes& frame) { received().push_back(frame); }, .vbus = {}}, true);
        for(int i = 0; i < 200 && !sim::host::usb_host_pc_ready() && sim::host::usb_host_pc_error().empty(); i++) {
            tavo_delay_ms(10);
        }
        ASSERT_EQ(sim::host::usb_host_pc_error(), "");
        ASSERT_TRUE(sim::host::usb_host_pc_ready());
        body();
    });
}

TEST(UsbEnumeration, EveryDescriptorAsTheHostReadsIt) {
    with_enumerated_device([] {
        const auto expected = expected_answers();
        std::vector<std::string> stalled;
        size_t checked = 0;
        for(const auto& step : sim::host::usb_host_pc_enumeration()) {
            if(step.stalled) {
                stalled.push_back(step.name);
                continue;
            }
            auto found = expected.find(step.name);
            if(found == expected.end()) continue;
            EXPECT_EQ(step.data, found->second) << step.name;
            checked++;
        }
        EXPECT_EQ(checked, expected.size());
        EXPECT_EQ(stalled, (std::vector<std::string>{"string 6", "MS OS 2.0 other index"}));
    });
}

// A device whose USB thread is held up (here by a busier thread above it) lets the PC's first
// request time out; the PC resets it and enumerates again, and gives up after three attempts.
struct BusyDevice {
    const char* name;
    uint32_t busy_ms;
    size_t resets;
    const char* error;
};

void PrintTo(const BusyDevice& c, std::ostream* os) { *os << c.name; }

class UsbSlowDevice : public testing::TestWithParam<BusyDevice> {};

int32_t busy_thread(void* context) {
    tavo_hal_cortex_delay_us(*static_cast<uint32_t*>(context) * 1000);
    return 0;
}

using testtext::count;

TEST_P(UsbSlowDevice, IsResetAndEnumeratedAgain) {
    const BusyDevice c = GetParam();
    storagetest::Boot boot{.image = storagetest::make_card()};
    storagetest::run(boot, [&](Storage*) {
        testing::internal::CaptureStderr();
        start_usb_service();
        sim::host::usb_host_pc_start({}, true);
        while(!sim::mcu::usb_device_connected()) tavo_delay_ms(1);
        uint32_t busy_ms = c.busy_ms;
        TavoThread* busy = tavo_thread_alloc_ex("Busy", 4096, busy_thread, &busy_ms);
        tavo_thread_set_priority(busy, TavoThreadPriorityHighest);
        tavo_thread_start(busy);
        tavo_thread_join(busy);
        tavo_thread_free(busy);
        for(int i = 0; i < 2000 && !sim::host::usb_host_pc_ready() && sim::host::usb_host_pc_error().empty(); i++) {
            tavo_delay_ms(10);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sim::host::usb_host_pc_error(), c.error) << log;
        EXPECT_EQ(sim::host::usb_host_pc_ready(), *c.error == 0) << log;
        EXPECT_EQ(count(log, "usb host: time-out in device (first 64), resetting the device"), c.resets) << log;
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbSlowDevice,
                         testing::Values(BusyDevice{"SixSeconds", 6000, 1, ""},
                                         BusyDevice{"Forever", 20000, 2, "time-out in device (first 64)"}),
                         [](const testing::TestParamInfo<BusyDevice>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

constexpr uint8_t pc_mac[6] = {0x02, 0x50, 0x43, 0x00, 0x00, 0x01};

void put_be16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// An Ethernet frame from the PC to everyone.
Bytes broadcast_frame(uint16_t type, size_t payload) {
    Bytes frame(14 + payload, 0);
    std::fill(frame.begin(), frame.begin() + 6, 0xFF);
    std::copy(pc_mac, pc_mac + 6, frame.begin() + 6);
    put_be16(frame, 12, type);
    return frame;
}

uint16_t internet_checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for(size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
    if(size % 2) sum += uint32_t(data[size - 1] << 8);
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// The IPv4 header of a packet of `length` bytes behind the frame's Ethernet header; `fragment`
// holds the flags and offset field.
void ipv4_header(Bytes& frame, uint16_t length, uint8_t protocol, const Bytes& source, const Bytes& destination,
                 uint16_t id = 0, uint16_t fragment = 0) {
    uint8_t* ip = frame.data() + 14;
    ip[0] = 0x45;
    put_be16(frame, 16, length);
    put_be16(frame, 18, id);
    put_be16(frame, 20, fragment);
    ip[8] = 64;
    ip[9] = protocol;
    std::copy(source.begin(), source.end(), ip + 12);
    std::copy(destination.begin(), destination.end(), ip + 16);
    put_be16(frame, 24, internet_checksum(ip, 20));
}

// The IPv4 header of a UDP datagram of `length` bytes behind the frame's Ethernet header.
void ipv4_udp_header(Bytes& frame, uint16_t length, const Bytes& source, const Bytes& destination) {
    ipv4_header(frame, length, 17, source, destination);
}

// Who has 10.0.4.20, from the PC at 10.0.4.21.
Bytes arp_request() {
    Bytes arp = broadcast_frame(0x0806, 28);
    const Bytes body = {0, 1, 8, 0, 6, 4, 0, 1};
    std::copy(body.begin(), body.end(), arp.begin() + 14);
    std::copy(pc_mac, pc_mac + 6, arp.begin() + 22);
    const Bytes addresses = {10, 0, 4, 21, 0, 0, 0, 0, 0, 0, 10, 0, 4, 20};
    std::copy(addresses.begin(), addresses.end(), arp.begin() + 28);
    return arp;
}

// Waits for a frame of the given ether type (and, with `udp_port`, UDP from that port).
const Bytes* wait_frame(uint16_t type, uint16_t udp_port = 0) {
    for(int i = 0; i < 100; i++) {
        for(const Bytes& frame : received()) {
            if(frame.size() < 14 || frame[12] != (type >> 8) || frame[13] != (type & 0xFF)) continue;
            if(udp_port == 0) return &frame;
            if(frame.size() >= 42 && frame[23] == 17 && frame[34] == (udp_port >> 8) && frame[35] == (udp_port & 0xFF)) {
                return &frame;
            }
        }
        tavo_delay_ms(5);
    }
    return nullptr;
}

// The device's interface answers ARP with its own MAC: the host side's with the last bit turned.
TEST(UsbNetworkLink, ArpOverNcmBothWays) {
    with_enumerated_device([] {
        sim::host::usb_host_pc_send_frame(arp_request());
        const Bytes* reply = wait_frame(0x0806);
        ASSERT_NE(reply, nullptr);
        ASSERT_GE(reply->size(), 42u);
        EXPECT_EQ((*reply)[21], 2);  // a reply
        Bytes device_mac = sim::host::usb_host_pc_device_mac();
        device_mac[5] ^= 1;
        EXPECT_EQ(Bytes(reply->begin() + 22, reply->begin() + 28), device_mac);
        EXPECT_EQ(Bytes(reply->begin() + 28, reply->begin() + 32), (Bytes{10, 0, 4, 20}));
    });
}

// A DISCOVER broadcast over the cable gets the OFFER of the first lease.
TEST(UsbNetworkLink, DhcpOfferOverNcm) {
    with_enumerated_device([] {
        Bytes frame = broadcast_frame(0x0800, 20 + 8 + 244);
        ipv4_udp_header(frame, 20 + 8 + 244, {0, 0, 0, 0}, {255, 255, 255, 255});
        put_be16(frame, 34, 68);
        put_be16(frame, 36, 67);
        put_be16(frame, 38, 8 + 244);
        uint8_t* dhcp = frame.data() + 42;
        dhcp[0] = 1;
        dhcp[1] = 1;
        dhcp[2] = 6;
        std::copy(pc_mac, pc_mac + 6, dhcp + 28);
        const uint8_t tail[] = {99, 130, 83, 99, 53, 1, 1, 255};
        std::copy(tail, tail + sizeof(tail), dhcp + 236);
        sim::host::usb_host_pc_send_frame(frame);
        const Bytes* offer = wait_frame(0x0800, 67);
        ASSERT_NE(offer, nullptr);
        ASSERT_GE(offer->size(), 42u + 240u + 3u);
        EXPECT_EQ(Bytes(offer->begin() + 42 + 16, offer->begin() + 42 + 20), (Bytes{10, 0, 4, 21}));
        EXPECT_EQ(Bytes(offer->begin() + 42 + 240, offer->begin() + 42 + 243), (Bytes{53, 1, 2}));
    });
}

}  // namespace

namespace {

Bytes le16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

// A block of one datagram with the given header fields.
Bytes block(uint16_t block_length, uint16_t ndp_index, uint16_t ndp_length, uint16_t index, uint16_t length,
            size_t size) {
    Bytes b(size, 0);
    auto put = [&b](size_t at, const Bytes& v) {
        if(at + v.size() <= b.size()) std::copy(v.begin(), v.end(), b.begin() + long(at));
    };
    put(0, {'N', 'C', 'M', 'H', 12, 0, 0, 0});
    put(8, le16(block_length));
    put(10, le16(ndp_index));
    put(ndp_index, {'N', 'C', 'M', '0'});
    put(ndp_index + 4u, le16(ndp_length));
    put(ndp_index + 8u, le16(index));
    put(ndp_index + 10u, le16(length));
    return b;
}

// A frame of the largest size takes several bulk packets: a datagram of 1500 bytes to a
// closed port comes back as ICMP port unreachable.
TEST(UsbNetworkLink, FullSizeFrameCrossesTheLink) {
    with_enumerated_device([] {
        sim::host::usb_host_pc_send_frame(arp_request());  // the device learns the PC's MAC
        ASSERT_NE(wait_frame(0x0806), nullptr);
        Bytes device_mac = sim::host::usb_host_pc_device_mac();
        device_mac[5] ^= 1;
        Bytes frame(14 + 1500, 0);
        std::copy(device_mac.begin(), device_mac.end(), frame.begin());
        std::copy(pc_mac, pc_mac + 6, frame.begin() + 6);
        put_be16(frame, 12, 0x0800);
        ipv4_udp_header(frame, 1500, {10, 0, 4, 21}, {10, 0, 4, 20});
        put_be16(frame, 34, 40000);
        put_be16(frame, 36, 9);
        put_be16(frame, 38, 1480);
        sim::host::usb_host_pc_send_frame(frame);
        const Bytes* reply = nullptr;
        for(int i = 0; i < 100 && reply == nullptr; i++) {
            for(const Bytes& f : received()) {
                if(f.size() > 34 && f[12] == 8 && f[13] == 0 && f[23] == 1 && f[34] == 3) reply = &f;
            }
            tavo_delay_ms(5);
        }
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ((*reply)[35], 3);  // port unreachable
    });
}

// The largest frames the device makes, the fragments of an echo reply to a reassembled echo
// request, stay within the 1514 bytes that its descriptor advertises.
TEST(UsbNetworkLink, NoFrameAboveTheAdvertisedSize) {
    with_enumerated_device([] {
        sim::host::usb_host_pc_send_frame(arp_request());  // the device learns the PC's MAC
        ASSERT_NE(wait_frame(0x0806), nullptr);
        Bytes device_mac = sim::host::usb_host_pc_device_mac();
        device_mac[5] ^= 1;
        Bytes icmp(2400, 0x5A);
        icmp[0] = 8;  // echo request
        icmp[1] = icmp[2] = icmp[3] = 0;
        const uint16_t sum = internet_checksum(icmp.data(), icmp.size());
        icmp[2] = uint8_t(sum >> 8);
        icmp[3] = uint8_t(sum);
        constexpr uint16_t id = 0x4242, more_fragments = 0x2000;
        for(size_t at = 0; at < icmp.size(); at += 1480) {
            const size_t part = std::min<size_t>(1480, icmp.size() - at);
            Bytes frame(14 + 20 + part, 0);
            std::copy(device_mac.begin(), device_mac.end(), frame.begin());
            std::copy(pc_mac, pc_mac + 6, frame.begin() + 6);
            put_be16(frame, 12, 0x0800);
            const uint16_t flags = at + part < icmp.size() ? more_fragments : 0;
            ipv4_header(frame, uint16_t(20 + part), 1, {10, 0, 4, 21}, {10, 0, 4, 20}, id, uint16_t(flags | at / 8));
            std::copy(icmp.begin() + long(at), icmp.begin() + long(at + part), frame.begin() + 34);
            sim::host::usb_host_pc_send_frame(frame);
        }
        size_t first_fragment = 0;  // a size, not a pointer: later frames may move the vector
        for(int i = 0; i < 100 && first_fragment == 0; i++) {
            tavo_delay_ms(5);
            for(const Bytes& f : received()) {
                if(f.size() > 34 && f[12] == 8 && f[13] == 0 && f[23] == 1 && (f[20] & 0x20)) first_fragment = f.size();
            }
        }
        EXPECT_EQ(first_fragment, 1514u);
        for(const Bytes& f : received()) EXPECT_LE(f.size(), 1514u);
    });
}

// Broken blocks are dropped whole; reception goes on and the next good frame gets through.
TEST(UsbNetworkLink, MalformedBlocksAreDroppedAndReceptionGoesOn) {
    with_enumerated_device([] {
        const std::vector<Bytes> broken = {
            {},                                     // an empty transfer
            {'N', 'C', 'M', 'H'},                   // truncated header
            block(200, 12, 16, 28, 60, 100),        // block longer than received
            block(100, 12, 16, 60, 60, 100),        // datagram past the block
            block(100, 96, 16, 28, 20, 100),        // table past the block
            block(100, 13, 16, 28, 20, 100),        // misaligned table
            block(100, 12, 4, 28, 20, 100),         // table too short
            block(3000, 12, 16, 28, 2000, 3000),    // datagram above the MTU
            Bytes(3200, 0xA5),                      // garbage of the largest size
        };
        for(const Bytes& b : broken) sim::host::usb_host_pc_send_block(b);
        tavo_delay_ms(20);
        sim::host::usb_host_pc_send_frame(arp_request());
        EXPECT_NE(wait_frame(0x0806), nullptr);
    });
}

// UDP datagrams the IP stack took on a port, counted on its core thread.
struct UdpCounter {
    uint16_t port;
    std::atomic<int> received{0};
    std::atomic<bool> listening{false};
};

void udp_count_start(void* context) {
    auto* counter = static_cast<UdpCounter*>(context);
    udp_pcb* pcb = udp_new();
    udp_bind(pcb, IP4_ADDR_ANY, counter->port);
    udp_recv(pcb, [](void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
        static_cast<UdpCounter*>(arg)->received++;
        pbuf_free(p);
    }, counter);
    counter->listening = true;
}

// A block as full as a PC may fill it: 64 datagrams of the smallest UDP frame, 4-byte aligned.
Bytes block_of_udp_frames(size_t count, uint16_t port) {
    constexpr size_t frame_size = 14 + 20 + 8, spacing = 44;
    const size_t table = 12, table_length = 8 + 4 * (count + 1), first = table + table_length;
    Bytes b(first + count * spacing, 0);
    const Bytes head = {'N', 'C', 'M', 'H', 12, 0, 0, 0};
    std::copy(head.begin(), head.end(), b.begin());
    auto put_le16 = [&b](size_t at, size_t v) {
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
    };
    put_le16(8, b.size());
    put_le16(10, table);
    std::copy_n("NCM0", 4, b.begin() + long(table));
    put_le16(table + 4, table_length);
    Bytes device_mac = sim::host::usb_host_pc_device_mac();
    device_mac[5] ^= 1;
    for(size_t i = 0; i < count; i++) {
        Bytes frame(frame_size, 0);
        std::copy(device_mac.begin(), device_mac.end(), frame.begin());
        std::copy(pc_mac, pc_mac + 6, frame.begin() + 6);
        put_be16(frame, 12, 0x0800);
        ipv4_udp_header(frame, 28, {10, 0, 4, 21}, {10, 0, 4, 20});
        put_be16(frame, 34, uint16_t(40000 + i));
        put_be16(frame, 36, port);
        put_be16(frame, 38, 8);
        const size_t at = first + i * spacing;
        std::copy(frame.begin(), frame.end(), b.begin() + long(at));
        put_le16(table + 8 + 4 * i, at);
        put_le16(table + 10 + 4 * i, frame_size);
    }
    return b;
}

// Every datagram of a full block reaches the IP stack, and walking them costs "USBSrv" no
// stack per datagram.
TEST(UsbNetworkLink, FullBlockIsDeliveredWhole) {
    with_enumerated_device([] {
        UdpCounter counter{.port = 7000};
        ASSERT_EQ(tcpip_callback(udp_count_start, &counter), ERR_OK);
        while(!counter.listening) tavo_delay_ms(1);
        const Bytes b = block_of_udp_frames(64, counter.port);
        ASSERT_LE(b.size(), 3200u);
        sim::host::usb_host_pc_send_block(b);
        for(int i = 0; i < 100 && counter.received < 64; i++) tavo_delay_ms(5);
        tavo_delay_ms(20);
        EXPECT_EQ(counter.received, 64);
        EXPECT_GT(tavo_thread_get_stack_space(tavo_thread_get_id(usb_thread)), 0u);
    });
}

// Blocks faster than the IP stack takes them: what its mailbox cannot hold is dropped without a
// warning per frame, and reception goes on.
TEST(UsbNetworkLink, FloodOfBlocksIsDroppedQuietly) {
    with_enumerated_device([] {
        UdpCounter counter{.port = 7000};
        ASSERT_EQ(tcpip_callback(udp_count_start, &counter), ERR_OK);
        while(!counter.listening) tavo_delay_ms(1);
        const Bytes b = block_of_udp_frames(64, counter.port);
        testing::internal::CaptureStderr();
        for(int i = 0; i < 4; i++) sim::host::usb_host_pc_send_block(b);
        tavo_delay_ms(50);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_GE(counter.received, 64);
        EXPECT_LT(counter.received, 4 * 64);
        EXPECT_EQ(count(log, "[W]"), 0u) << log;
        const int before = counter.received;
        sim::host::usb_host_pc_send_block(b);
        for(int i = 0; i < 100 && counter.received < before + 64; i++) tavo_delay_ms(5);
        EXPECT_EQ(counter.received, before + 64);
    });
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "sim/host/usb_network.hpp"

namespace {

// A free TCP port on loopback, as the kernel picks it.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// Whether the capture holds a TCP segment from 10.0.4.20:port to 10.0.4.21 with SYN and ACK.
bool capture_has_syn_ack(const std::string& path, uint16_t port) {
    std::ifstream file(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for(size_t at = 24; at + 16 <= data.size();) {
        const uint32_t length = data[at + 8] | data[at + 9] << 8 | data[at + 10] << 16 | uint32_t(data[at + 11]) << 24;
        const uint8_t* frame = data.data() + at + 16;
        if(at + 16 + length > data.size()) break;
        if(length >= 54 && frame[12] == 8 && frame[13] == 0 && frame[23] == 6 &&
           Bytes(frame + 26, frame + 34) == (Bytes{10, 0, 4, 20, 10, 0, 4, 21}) && frame[34] == (port >> 8) &&
           frame[35] == (port & 0xFF) && (frame[47] & 0x12) == 0x12) {
            return true;
        }
        at += 16 + length;
    }
    return false;
}

// The slirp back-end: a connection to a forwarded 127.0.0.1 port is answered by the device's
// iperf server, from the first lease's address, and the capture records it.
TEST(UsbNetworkSlirp, ForwardedConnectionReachesTheDevice) {
    const uint16_t port = free_port();
    const std::string capture = storagetest::temp_dir() + "/usb.pcap";
    storagetest::Boot boot{.image = storagetest::make_card()};
    storagetest::run(boot, [&](Storage*) {
        start_usb_service();
        sim::host::UsbNetworkOptions options;
        options.forwards = {{port, 5001}};
        options.pcap = capture;
        std::string error;
        ASSERT_TRUE(sim::host::usb_network_start(options, true, {}, &error)) << error;
        for(int i = 0; i < 200 && !sim::host::usb_host_pc_ready(); i++) tavo_delay_ms(10);
        ASSERT_TRUE(sim::host::usb_host_pc_ready()) << sim::host::usb_host_pc_error();
        std::atomic<bool> sent{false};
        std::thread client([&] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                const char data[256] = {};
                sent = send(fd, data, sizeof(data), 0) == ssize_t(sizeof(data));
                usleep(300 * 1000);
            }
            close(fd);
        });
        // The client is a host thread: until slirp sees its connection, simulated time may run
        // ahead of it, so the wait is bounded in host time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while(!capture_has_syn_ack(capture, 5001) && std::chrono::steady_clock::now() < deadline) tavo_delay_ms(20);
        client.join();
        EXPECT_TRUE(sent);
        EXPECT_TRUE(capture_has_syn_ack(capture, 5001));
    });
}

}  // namespace
