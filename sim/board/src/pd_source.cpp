// A USB-C charger on the board's port: its Rp advertisement on one CC line, VBUS, and, for the
// PD profiles, a scripted source at message level: Source_Capabilities (resent until the sink
// acknowledges them), GoodCRC, Accept and PS_RDY for a valid Request, a new VBUS for the
// contract, and a restart after a hard reset.
#include "models.hpp"
#include "sim/mcu/strict.hpp"

#include "sim/mcu/ucpd.hpp"

#include <cstring>

namespace sim::board {
namespace {

// After an incoming message the GoodCRC leaves at 0.2 ms and the answer to a Request at 1.2 ms, so
// the acknowledgement comes first.
constexpr uint64_t kGoodCrcNs = 200 * sim::kNsPerUs;
constexpr uint64_t kCapsRetryNs = 150 * sim::kNsPerMs;
// The send budget for one attach or hard reset: 50 sends 150 ms apart, so a sink that stays silent
// hears capabilities for about 7.5 s.
constexpr int kCapsCount = 50;
constexpr uint64_t kAfterHardResetNs = 50 * sim::kNsPerMs;
constexpr uint64_t kAcceptNs = 1 * sim::kNsPerMs;
constexpr uint64_t kPsRdyNs = 20 * sim::kNsPerMs;
constexpr uint64_t kRefuseNs = 5 * sim::kNsPerMs;

enum : uint8_t { kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6 };
enum : uint8_t { kSourceCaps = 1, kRequest = 2 };

struct Profile {
    const char* name;
    uint8_t rp;                  // CC level
    std::vector<uint32_t> pdos;  // empty: no PD
    bool refuse;                 // answers each Request with a hard reset
};

// The vector is static and const, so the `Profile` pointer a `Source` keeps stays valid. Read as
// `on_request` reads them, 0x0A01912C is a fixed 5000 mV object (100 * 50), 0x0002D12C a fixed
// 9000 mV one (180 * 50), and 0xC0DC213C an adjustable range of 3300 to 11000 mV.
const std::vector<Profile>& profiles() {
    static const std::vector<Profile> p = {
        {"5v9v", 3, {0x0A01912CU, 0x0002D12CU}, false},
        {"pps", 3, {0x0A01912CU, 0xC0DC213CU}, false},
        {"battery", 3, {0x4B21912CU, 0x4B42D12CU}, false},
        {"plain", 2, {}, false},
        {"refuse", 3, {0x0A01912CU, 0x0002D12CU}, true},
        {"pc", 1, {}, false},
    };
    return p;
}

// The state of the one charger. A null `profile` means nothing is attached, and the delayed steps
// test it when they run, because a detach cancels only `caps_event`.
struct Source {
    const Profile* profile = nullptr;
    bool cc2 = false;
    // Three bits, 0 to 7. It advances when a GoodCRC arrives, not when a message is sent, so a
    // resend carries the same ID.
    uint8_t msg_id = 0;
    bool awaiting_crc = false;
    int caps_left = 0;
    // 0 when no send is pending. The callbacks zero it before they do anything else, so
    // `sim::cancel` isn't handed the ID of an event that has already run.
    sim::EventId caps_event = 0;
    std::vector<PdSourceLog> log;

    void attach(const Profile* p, bool on_cc2);
    void detach();
    void set_vbus(bool present, uint16_t mv);
    void send(uint8_t type, const std::vector<uint32_t>& objects);
    void send_caps();
    void schedule_caps(uint64_t delay);
    void on_message(const std::vector<uint8_t>& m);
    void on_request(uint32_t rdo);
    void on_hard_reset();
};

// Never destroyed, so events that captured `this` can't outlive it.
Source& source() {
    static Source* s = new Source;
    return *s;
}

// The header is little-endian. The caller must have checked that there are at least two bytes.
uint16_t header_of(const std::vector<uint8_t>& m) { return uint16_t(m[0] | m[1] << 8); }

// Copies the whole scenario and changes just the VBUS fields, so the battery and temperature
// settings made by control commands survive.
void Source::set_vbus(bool present, uint16_t mv) {
    ChargerScenario s = charger_scenario();
    s.vbus = present;
    s.vbus_mv = mv;
    charger_update_scenario(s);
}

// Detaching first drops the previous charger's pending send and starts the message IDs at 0 again.
// A profile without PDOs is done after VBUS and Rp, since there is nothing to advertise.
void Source::attach(const Profile* p, bool on_cc2) {
    detach();
    profile = p;
    cc2 = on_cc2;
    set_vbus(true, 5000);
    // Rp appears on a single CC line with the other at 0, which is how the sink tells the plug's
    // orientation.
    sim::mcu::ucpd_set_cc(on_cc2 ? 0 : p->rp, on_cc2 ? p->rp : 0);
    if (!p->pdos.empty()) {
        caps_left = kCapsCount;
        schedule_caps(kCapsRetryNs);
    }
}

void Source::detach() {
    if (caps_event) sim::cancel(caps_event);
    caps_event = 0;
    // With no source attached VBUS is left alone, so an adapter set up through the scenario isn't
    // switched off here.
    if (profile) {
        sim::mcu::ucpd_set_cc(0, 0);
        set_vbus(false, 5000);
    }
    profile = nullptr;
    msg_id = 0;
    awaiting_crc = false;
}

// Header bits: type in 0-4, data role in 5, revision in 6-7, power role in 8, message ID in 9-11,
// object count in 12-14. Capabilities with two PDOs and ID 0 give 0x21A1, sent as A1 21, then each
// object with its low byte first.
void Source::send(uint8_t type, const std::vector<uint32_t>& objects) {
    uint16_t header = uint16_t(type | 1u << 5 | 2u << 6 | 1u << 8 | msg_id << 9 | objects.size() << 12);
    std::vector<uint8_t> m = {uint8_t(header), uint8_t(header >> 8)};
    for (uint32_t o : objects) {
        for (int b = 0; b < 4; b++) m.push_back(uint8_t(o >> (8 * b)));
    }
    sim::mcu::keep_newest(log);
    log.push_back({true, type, uint8_t(objects.size()), objects.empty() ? 0u : objects[0]});
    // Set before delivery, so an acknowledgement that came back within the call would still be
    // matched.
    awaiting_crc = true;
    sim::mcu::ucpd_receive_message(m);
}

void Source::schedule_caps(uint64_t delay) {
    if (caps_event) sim::cancel(caps_event);
    caps_event = sim::schedule_in(delay, [this] {
        caps_event = 0;
        send_caps();
    });
}

// Sent again until the sink acknowledges them, as a source does for a sink that is not ready.
void Source::send_caps() {
    // Ends the resend chain when the charger is gone or the budget is spent. A GoodCRC also zeroes
    // `caps_left`, so a retry that finds `awaiting_crc` set again by a later Accept or PS_RDY
    // sends nothing.
    if (!profile || caps_left <= 0) return;
    caps_left--;
    send(kSourceCaps, profile->pdos);
    caps_event = sim::schedule_in(kCapsRetryNs, [this] {
        caps_event = 0;
        if (awaiting_crc) send_caps();
    });
}

void Source::on_message(const std::vector<uint8_t>& m) {
    if (!profile || m.size() < 2) return;
    uint16_t header = header_of(m);
    uint8_t type = header & 0x1Fu;
    uint32_t objects = (header >> 12) & 7u;
    sim::mcu::keep_newest(log);
    // Logs the first data object only if its four bytes arrived, otherwise 0. Messages too short
    // for their object count are logged too, before the length check below drops them.
    log.push_back({false, type, uint8_t(objects), objects && m.size() >= 6 ? uint32_t(m[2] | m[3] << 8 | m[4] << 16 | uint32_t(m[5]) << 24) : 0u});
    // Control and data messages share type numbers: type 1 is GoodCRC without objects but
    // Source_Capabilities with them, so the object count has to be tested as well.
    if (objects == 0 && type == kGoodCrc) {
        if (awaiting_crc) {
            awaiting_crc = false;
            msg_id = (msg_id + 1) % 8;
            caps_left = 0;
        }
        return;
    }
    // A message shorter than its header claims gets no GoodCRC, so to the sink it looks lost.
    if (m.size() < 2 + 4 * objects) return;
    // Bits 9-11 are copied from the received header, because a GoodCRC repeats the ID of the
    // message it acknowledges. It bypasses `send`, as it must neither use up an ID of the source
    // nor wait for an acknowledgement itself.
    uint16_t crc = uint16_t(kGoodCrc | 1u << 5 | 2u << 6 | 1u << 8 | (header & 0x0E00u));
    sim::schedule_in(kGoodCrcNs, [crc] { sim::mcu::ucpd_receive_message({uint8_t(crc), uint8_t(crc >> 8)}); });
    if (objects == 1 && type == kRequest) {
        uint32_t rdo = uint32_t(m[2] | m[3] << 8 | m[4] << 16 | uint32_t(m[5]) << 24);
        sim::schedule_in(kGoodCrcNs + kAcceptNs, [this, rdo] { on_request(rdo); });
    }
}

void Source::on_request(uint32_t rdo) {
    if (!profile) return;
    if (profile->refuse) {
        // The sink sees the hard reset first; the source then resets itself the same way as when
        // the sink asks for it, and advertises again 50 ms later.
        sim::schedule_in(kRefuseNs, [this] {
            sim::mcu::ucpd_receive_hard_reset();
            on_hard_reset();
        });
        return;
    }
    // The object position counts from 1: an RDO starting with hex digit 2 picks `pdos[1]`.
    // Position 0 and positions past the list are rejected before the index is used.
    uint32_t position = rdo >> 28;
    if (position == 0 || position > profile->pdos.size()) return send(kReject, {});
    uint32_t pdo = profile->pdos[position - 1];
    uint16_t mv = 0;
    if ((pdo >> 30) == 0) {
        mv = uint16_t(((pdo >> 10) & 0x3FFu) * 50);
    } else if ((pdo >> 28) == 0xC) {
        // The sink asks in 20 mV steps and the range limits are in 100 mV steps. A field of 250
        // means 5000 mV, inside the 3300 to 11000 mV of the "pps" profile; 600 means 12000 mV and
        // is rejected.
        uint32_t out = ((rdo >> 9) & 0xFFFu) * 20;
        if (out < ((pdo >> 8) & 0xFFu) * 100 || out > ((pdo >> 17) & 0xFFu) * 100) return send(kReject, {});
        mv = uint16_t(out);
    } else {
        // Other supply types, such as both objects of the "battery" profile, can be advertised but
        // are not granted.
        return send(kReject, {});
    }
    // Accept goes out at the old voltage. VBUS changes 20 ms later and before PS_RDY, so the sink
    // is told the supply is ready only once the new voltage is there.
    send(kAccept, {});
    sim::schedule_in(kPsRdyNs, [this, mv] {
        if (!profile) return;
        set_vbus(true, mv);
        send(kPsRdy, {});
    });
}

// VBUS back to 5 V, counters cleared, capabilities again. A source without PD ignores it.
void Source::on_hard_reset() {
    if (!profile || profile->pdos.empty()) return;
    msg_id = 0;
    awaiting_crc = false;
    set_vbus(true, 5000);
    caps_left = kCapsCount;
    // Also cancels a retry left from before the reset, so only one chain of sends runs.
    schedule_caps(kAfterHardResetNs);
}

}  // namespace

void pd_source_init() {
    sim::mcu::ucpd_set_partner({[](const std::vector<uint8_t>& m) { source().on_message(m); },
                                [] { source().on_hard_reset(); }});
}

// An unknown name returns false and leaves the attached charger as it was.
bool pd_source_attach(const std::string& profile, bool cc2) {
    for (const Profile& p : profiles()) {
        if (profile == p.name) {
            source().attach(&p, cc2);
            return true;
        }
    }
    return false;
}

void pd_source_detach() { source().detach(); }

std::string pd_source_profiles() {
    std::string names;
    for (const Profile& p : profiles()) names += (names.empty() ? "" : "|") + std::string(p.name);
    return names;
}

const std::vector<PdSourceLog>& pd_source_log() { return source().log; }

}  // namespace sim::board
