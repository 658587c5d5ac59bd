// The TCP connections real outside peers hold with the device through a slirp network's
// forwarded ports, told apart by the frames that cross between slirp and the device. The device
// only accepts connections, so one that slirp opens towards it is a peer's: it opens at the SYN
// slirp sends and ends once both sides have sent FIN, or at a RST either way. Simulated time
// follows the host while any is open. Header only: the coprocessor model is a process of its own
// and links nothing of the simulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::host {

class PeerConnections {
public:
    static constexpr size_t kMax = 64;
    // A connection whose end was lost (a reset device, a frame never seen) is dropped once no
    // frame went either way for this long.
    static constexpr int64_t kSilenceNs = 120'000'000'000;

    // A frame slirp hands the device; `now_ns` on any steady clock.
    void to_device(const uint8_t* frame, size_t size, int64_t now_ns) {
        Segment s;
        if (!parse(frame, size, &s)) return;
        const Key key{s.src_ip, s.dst_ip, s.src_port, s.dst_port};
        Entry* e = find(key);
        if (s.flags & kRst) return erase(e);
        if (s.flags & kSyn && !(s.flags & kAck)) {
            e = e ? e : insert(key);
            e->peer_fin = e->device_fin = false;
        } else if (!e && s.payload > 0) {
            e = insert(key);  // dropped after a long silence, and the peer speaks again
        }
        if (!e) return;
        e->last_ns = now_ns;
        e->peer_fin |= (s.flags & kFin) != 0;
        if (e->peer_fin && e->device_fin) erase(e);
    }

    // A frame the device sends slirp.
    void from_device(const uint8_t* frame, size_t size, int64_t now_ns) {
        Segment s;
        if (!parse(frame, size, &s)) return;
        Entry* e = find({s.dst_ip, s.src_ip, s.dst_port, s.src_port});
        if (!e) return;
        if (s.flags & kRst) return erase(e);
        e->last_ns = now_ns;
        e->device_fin |= (s.flags & kFin) != 0;
        if (e->peer_fin && e->device_fin) erase(e);
    }

    void expire(int64_t now_ns) {
        for (size_t i = count_; i-- > 0;) {
            if (now_ns - entries_[i].last_ns > kSilenceNs) erase(&entries_[i]);
        }
    }

    void clear() { count_ = 0; }
    size_t count() const { return count_; }
    bool active() const { return count_ > 0; }

private:
    static constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
    static constexpr size_t kEthernet = 14, kIpMin = 20, kTcpMin = 20;

    struct Key {
        uint32_t peer_ip = 0, device_ip = 0;
        uint16_t peer_port = 0, device_port = 0;
        bool operator==(const Key&) const = default;
    };
    struct Entry {
        Key key;
        int64_t last_ns = 0;
        bool peer_fin = false, device_fin = false;
    };
    struct Segment {
        uint32_t src_ip = 0, dst_ip = 0;
        uint16_t src_port = 0, dst_port = 0;
        uint8_t flags = 0;
        size_t payload = 0;
    };

    static uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
    static uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

    // An IPv4 TCP segment in an Ethernet frame (a first or only fragment); false for anything else.
    static bool parse(const uint8_t* frame, size_t size, Segment* s) {
        if (size < kEthernet + kIpMin || be16(frame + 12) != 0x0800) return false;
        const uint8_t* ip = frame + kEthernet;
        const size_t ip_header = size_t(ip[0] & 0x0f) * 4;
        const size_t ip_total = be16(ip + 2);
        if (ip[0] >> 4 != 4 || ip_header < kIpMin || ip[9] != 6 || (be16(ip + 6) & 0x1fff) != 0 ||
            ip_total > size - kEthernet || ip_total < ip_header + kTcpMin) {
            return false;
        }
        const uint8_t* tcp = ip + ip_header;
        const size_t tcp_header = size_t(tcp[12] >> 4) * 4;
        if (tcp_header < kTcpMin || tcp_header > ip_total - ip_header) return false;
        *s = {be32(ip + 12), be32(ip + 16), be16(tcp), be16(tcp + 2), tcp[13], ip_total - ip_header - tcp_header};
        return true;
    }

    Entry* find(const Key& key) {
        for (size_t i = 0; i < count_; i++) {
            if (entries_[i].key == key) return &entries_[i];
        }
        return nullptr;
    }

    // A full table makes room by dropping the connection silent for longest.
    Entry* insert(const Key& key) {
        if (count_ == kMax) {
            Entry* stalest = &entries_[0];
            for (size_t i = 1; i < count_; i++) {
                if (entries_[i].last_ns < stalest->last_ns) stalest = &entries_[i];
            }
            erase(stalest);
        }
        entries_[count_] = {key, 0, false, false};
        return &entries_[count_++];
    }

    void erase(Entry* e) {
        if (!e) return;
        *e = entries_[--count_];
    }

    std::array<Entry, kMax> entries_{};
    size_t count_ = 0;
};

}  // namespace sim::host
