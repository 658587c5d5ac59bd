// The simulated host PC on the USB cable. Every transaction goes through the OTG_HS model's
// host end (sim/mcu/usb.hpp); the PC waits for the device by the model's change reports, not
// by polling, and gives every control transfer a time-out.
#include "sim/host/usb_host_pc.hpp"

#include <cstdio>
#include <deque>
#include <memory>

#include "sim/cpu_model.hpp"
#include "sim/mcu/usb.hpp"

namespace sim::host {
namespace {

using sim::mcu::UsbHandshake;

// One fixed address serves because this PC has a single device; until the set-address step has
// completed, transfers go to address 0.
constexpr uint8_t kAddress = 1;
// Both the packet size the device descriptor must state and the size below which a data packet
// ends an IN data stage.
constexpr uint16_t kEp0Size = 64;
constexpr uint64_t kDebounceNs = 10 * sim::kNsPerMs;
// A PC waits this long for a control transfer (Linux and Windows take 5 s), and the clock follows the
// host while the network is up: a slow or loaded host must not fail enumeration.
constexpr uint64_t kControlTimeoutNs = 5000 * sim::kNsPerMs;
// A device that lets a control transfer time out is reset and enumerated again, up to this many
// attempts in all, as Linux retries a device that is slow to answer.
constexpr int kEnumerationAttempts = 3;
// Transfers start on the next microframe, as a host controller schedules them.
constexpr uint64_t kMicroframeNs = 125 * sim::kNsPerUs;
// Frames and raw blocks waiting for the device; beyond this the send functions drop new ones
// without a report.
constexpr size_t kQueueMax = 64;
// Tag at offset 0 of every block: data_pump() writes it on the blocks it builds, and
// deliver_block() refuses a block that lacks it.
constexpr uint32_t kNth16 = 0x484D434E;
constexpr uint32_t kNdp16 = 0x304D434E;
// Largest raw block taken for the device, and the size at which collected bulk IN data counts as a
// whole block even without a short packet. At 64 bytes a packet a 3200-byte block is exactly 50
// full ones, so only its size ends it.
constexpr size_t kNtbMax = 3200;

// USB fields are little-endian. Reading past the end gives 0, so a parser of device data may read
// first and have its comparison fail afterwards.
uint16_t get16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? uint16_t(b[at] | (b[at + 1] << 8)) : 0; }
uint32_t get32(const Bytes& b, size_t at) { return get16(b, at) | (uint32_t(get16(b, at + 2)) << 16); }
// Unlike get16() this does not check the range: the caller must have sized the buffer first.
void put16(Bytes& b, size_t at, uint16_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); }
void put32(Bytes& b, size_t at, uint32_t v) { put16(b, at, uint16_t(v)); put16(b, at + 2, uint16_t(v >> 16)); }

// The eight setup bytes in wire order, each 16-bit field low byte first: a length of 255 becomes
// FF 00. control_pump() reads direction and length back from these bytes.
Bytes setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {type, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
            uint8_t(length), uint8_t(length >> 8)};
}

// One request of the enumeration with its check; `next` may add requests that depend on it.
struct Step {
    std::string name;
    Bytes setup;
    Bytes out;
    // Set for requests the device must refuse; an answer then fails the enumeration just as an
    // unexpected stall does.
    bool expect_stall = false;
    // Gets the bytes received and returns an empty string if they are good, else the reason. It
    // may insert further steps, because control_done() has taken its own step off the queue before
    // calling it.
    std::function<std::string(const Bytes&)> check;
};

// Where the transfer of the front step stands. With a length of 0 it goes Setup, StatusIn; a read
// goes Setup, DataIn, StatusOut; a write goes Setup, DataOut, StatusIn. Any stage other than Done
// implies that `steps` is not empty, which timed_out() relies on.
enum class Stage { Setup, DataIn, DataOut, StatusIn, StatusOut, Done };

// Everything the PC knows of the one cable. Progress is made in pump(), on the model's change
// reports, and in scheduled callbacks; a NAK just returns, and the stage and offsets kept here let
// the next call go on from the same place.
struct Pc {
    UsbBackend backend;
    bool plugged = false;
    bool ready = false;
    bool session = false;  // reset and enumeration under way or done for this connection
    bool high_speed = true;
    uint8_t address = 0;
    int attempt = 0;  // enumeration attempts made for this connection
    std::string error;
    std::vector<UsbEnumerationStep> log;
    Bytes mac;
    std::deque<Step> steps;
    // the control transfer in progress
    Stage stage = Stage::Done;
    Bytes received;
    // Scheduled callbacks cannot be cancelled here, so each keeps the value it was scheduled under
    // and does nothing once this has moved on. Whatever ends or replaces a pending action must
    // increment it, or an old time-out could hit a later transfer.
    uint64_t generation = 0;
    // the network data path
    Bytes bulk_in;
    std::deque<Bytes> to_device;  // frames, or whole blocks when `raw`
    // One entry for each entry of `to_device`, in the same order; the two must be pushed, popped
    // and cleared together.
    std::deque<bool> raw;
    Bytes out_block;
    // Bytes of `out_block` the device has acknowledged. A refused packet leaves it unchanged, so
    // the same packet is offered again.
    size_t out_sent = 0;
    // A zero-length packet is still owed: a block that is a whole number of packets has no short
    // packet to mark its end.
    bool out_zlp = false;
    uint16_t sequence = 0;
    uint16_t bulk_size = 512;

    void pump();
    void control_pump();
    void control_start();
    void control_done(bool stalled);
    void fail(const std::string& why);
    void timed_out();
    void reset_then_enumerate();
    void enumerate();
    void data_pump();
    void deliver_block(const Bytes& block);
};

// Allocated once and never destroyed, so the `this` held by scheduled callbacks stays valid
// through process exit.
Pc& pc() {
    static Pc* instance = new Pc;
    return *instance;
}

std::string hex(const Bytes& data) {
    std::string text;
    // Room for two digits, a space and the terminating zero.
    char part[4];
    for (uint8_t b : data) {
        snprintf(part, sizeof(part), "%02X ", b);
        text += part;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// Ends the enumeration for this connection: nothing schedules another step, and `ready` stays
// false until a new connection or plug. Only the first reason is kept for usb_host_pc_error().
// Stage Done also silences the time-out still pending, as the generation is not advanced here.
void Pc::fail(const std::string& why) {
    if (error.empty()) error = why;
    fprintf(stderr, "usb host: %s\n", why.c_str());
    steps.clear();
    stage = Stage::Done;
}

// Starts the transfer of the front step. The time-out is armed before the first packet goes out,
// since control_pump() may finish the whole transfer at once, and control_done() then retires the
// timer by advancing the generation.
void Pc::control_start() {
    if (steps.empty()) return;
    stage = Stage::Setup;
    received.clear();
    const uint64_t mine = ++generation;
    sim::schedule_in(kControlTimeoutNs, [this, mine] {
        if (generation == mine && stage != Stage::Done) timed_out();
    });
    control_pump();
}

// With three attempts allowed, time-outs in the first and second reset the device and the one in
// the third fails. The reason is built before the steps are cleared, since it takes the name of
// the front step. Only time-outs are retried; a wrong answer goes straight to fail().
void Pc::timed_out() {
    const std::string why = "time-out in " + steps.front().name;
    if (attempt >= kEnumerationAttempts) return fail(why);
    fprintf(stderr, "usb host: %s, resetting the device\n", why.c_str());
    steps.clear();
    stage = Stage::Done;
    reset_then_enumerate();
}

// A bus reset, then the enumeration once the device had time to recover from it.
void Pc::reset_then_enumerate() {
    // Counts this attempt before it begins, so the first enumeration of a connection runs with the
    // value 1.
    attempt++;
    // Advancing the generation drops the callbacks of the transfer that was given up; an unplug
    // during the wait drops this one in the same way.
    const uint64_t mine = ++generation;
    sim::mcu::usb_bus_reset(true);
    sim::schedule_in(kDebounceNs, [this, mine] {
        if (generation == mine) enumerate();
    });
}

// Closes the transfer, judges its outcome and schedules the next step. Stalls are judged before
// the check runs, so a check never sees the data of a refused request.
void Pc::control_done(bool stalled) {
    stage = Stage::Done;
    generation++;
    // Moved out rather than referenced: the check may insert into the deque, which would
    // invalidate a reference to its front while the check still runs.
    Step step = std::move(steps.front());
    steps.pop_front();
    log.push_back({step.name, stalled ? Bytes{} : received, stalled});
    if (stalled != step.expect_stall) {
        fail(step.name + (stalled ? ": stalled" : ": answered where a stall belongs"));
        return;
    }
    if (!stalled && step.check) {
        const std::string why = step.check(received);
        if (!why.empty()) {
            fail(step.name + ": " + why + " [" + hex(received) + "]");
            return;
        }
    }
    if (steps.empty()) {
        // The last step has passed, so the network opens. When this happens inside pump(), the
        // data_pump() at its end runs in the same call.
        ready = error.empty();
        if (ready) fprintf(stderr, "usb host: device enumerated, network up\n");
        return;
    }
    const uint64_t mine = generation;
    sim::schedule_in(kMicroframeNs, [this, mine] {
        if (generation == mine) control_start();
    });
}

// Runs the front step as far as the device answers. A NAK leaves the stage as it is for the next
// change report to retry, with the time-out as the limit. control_done() and fail() remove the
// step that `step` refers to, so each of those calls must return at once.
void Pc::control_pump() {
    while (stage != Stage::Done && !steps.empty()) {
        const Step& step = steps.front();
        const uint16_t length = uint16_t(step.setup[6] | (step.setup[7] << 8));
        const bool in = step.setup[0] & 0x80;
        UsbHandshake result;
        Bytes packet;
        switch (stage) {
        case Stage::Setup:
            result = sim::mcu::usb_setup(address, step.setup.data());
            if (result != UsbHandshake::Ack) return fail(step.name + ": setup not taken");
            // The length decides before the direction does: without a data stage the status packet
            // is always IN.
            stage = length == 0 ? Stage::StatusIn : in ? Stage::DataIn : Stage::DataOut;
            break;
        case Stage::DataIn:
            result = sim::mcu::usb_in(address, 0, packet);
            if (result == UsbHandshake::Nak) return;
            if (result == UsbHandshake::Stall) return control_done(true);
            if (result != UsbHandshake::Ack) return fail(step.name + ": no answer");
            received.insert(received.end(), packet.begin(), packet.end());
            if (received.size() > length) return fail(step.name + ": more data than asked for");
            // A short packet ends the data early, as when the first request asks for 64 bytes and
            // gets the 18 of the descriptor. Once all bytes asked for are in, no further packet is
            // awaited, even if the last one was full.
            if (packet.size() < kEp0Size || received.size() == length) stage = Stage::StatusOut;
            break;
        case Stage::DataOut:
            result = sim::mcu::usb_out(address, 0, step.out.data(), step.out.size());
            if (result == UsbHandshake::Nak) return;
            if (result == UsbHandshake::Stall) return control_done(true);
            stage = Stage::StatusIn;
            break;
        case Stage::StatusIn:
            result = sim::mcu::usb_in(address, 0, packet);
            if (result == UsbHandshake::Nak) return;
            if (result == UsbHandshake::Stall) return control_done(true);
            // The status packet must be empty; data here means the device is in another stage than
            // the PC.
            if (result != UsbHandshake::Ack || !packet.empty()) return fail(step.name + ": bad status stage");
            return control_done(false);
        case Stage::StatusOut:
            result = sim::mcu::usb_out(address, 0, nullptr, 0);
            if (result == UsbHandshake::Nak) return;
            if (result == UsbHandshake::Stall) return control_done(true);
            return control_done(false);
        case Stage::Done:
            return;
        }
    }
}

// Checks a chain of descriptors: each has a sane length and together they fill `total`.
std::string check_chain(const Bytes& data, size_t total) {
    if (data.size() != total) return "wTotalLength " + std::to_string(total) + " but " + std::to_string(data.size()) + " bytes";
    size_t at = 0;
    while (at < data.size()) {
        // A length byte below 2 cannot cover its own length and type, and 0 would keep this loop
        // in place for ever. Callers may therefore step through a checked chain by its length
        // bytes.
        if (data[at] < 2 || at + data[at] > data.size()) return "descriptor at " + std::to_string(at) + " overruns";
        at += data[at];
    }
    return "";
}

Step get_descriptor(const std::string& name, uint8_t type, uint8_t index, uint16_t length, uint16_t lang,
                    std::function<std::string(const Bytes&)> check) {
    return {name, setup_packet(0x80, 6, uint16_t(type << 8 | index), lang, length), {}, false, std::move(check)};
}

// Queues the whole script, then starts the first step. It expects an empty queue, which every path
// to a reset leaves. Log and error start afresh, so after a retry they describe the last attempt
// only.
void Pc::enumerate() {
    log.clear();
    error.clear();
    // A bus reset returns the device to address 0, so the first requests must go there.
    address = 0;
    high_speed = sim::mcu::usb_bus_high_speed();
    bulk_size = high_speed ? 512 : 64;
    auto device = [](const Bytes& d) -> std::string {
        if (d.size() != 18 || d[0] != 18 || d[1] != 1) return "not a device descriptor";
        if (d[7] != kEp0Size) return "control packets of another size";
        return "";
    };
    steps.push_back(get_descriptor("device (first 64)", 1, 0, 64, 0, device));
    steps.push_back({"set address", setup_packet(0x00, 5, kAddress, 0, 0), {}, false, [this](const Bytes&) {
                         // Runs only after the status stage, which still belongs to the old
                         // address; changing it earlier would send that packet to an address the
                         // device does not have yet.
                         address = kAddress;
                         return std::string();
                     }});
    steps.push_back(get_descriptor("device", 1, 0, 18, 0, device));
    // Reads the nine-byte header first, since only it tells the total length, then asks for that
    // many bytes. Type 7 has the same layout for the speed not in use.
    auto configuration = [this](const std::string& name, uint8_t type) {
        steps.push_back(get_descriptor(name + " header", type, 0, 9, 0, [this, name, type](const Bytes& d) -> std::string {
            if (d.size() != 9 || d[0] != 9 || d[1] != type) return "not a configuration header";
            const uint16_t total = get16(d, 2);
            // The full read goes in behind the step that is now at the front, so at least one step
            // must still be queued when this check runs.
            steps.insert(steps.begin() + 1, get_descriptor(name, type, 0, total, 0, [total](const Bytes& all) {
                             return check_chain(all, total);
                         }));
            return "";
        }));
    };
    configuration("configuration", 2);
    steps.push_back(get_descriptor("qualifier", 6, 0, 10, 0, [](const Bytes& d) -> std::string {
        return d.size() == 10 && d[0] == 10 && d[1] == 6 ? "" : "not a qualifier";
    }));
    configuration("other-speed configuration", 7);
    for (uint8_t index = 0; index <= 5; index++) {
        steps.push_back(get_descriptor("string " + std::to_string(index), 3, index, 255, index ? 0x0409 : 0,
                                       [this, index](const Bytes& d) -> std::string {
            if (d.size() < 2 || d[0] != d.size() || d[1] != 3 || d.size() % 2 != 0) return "not a string";
            // Two bytes of header and 32 characters of two bytes each: 66 bytes at most.
            if (d.size() > 2 + 2 * 32) return "longer than 32 characters";
            if (index == 5) {
                if (d.size() != 2 + 24) return "not a MAC address";
                mac.clear();
                for (size_t i = 0; i < 6; i++) {
                    // Twelve hex digits of two bytes each follow the header, and the low byte of
                    // each is the character. For i = 1 the digits are at offsets 6 and 8.
                    const char text[3] = {char(d[2 + 4 * i]), char(d[4 + 4 * i]), 0};
                    mac.push_back(uint8_t(strtoul(text, nullptr, 16)));
                }
            }
            return "";
        }));
    }
    // One index past the last string: the device must stall here rather than answer.
    Step unknown = get_descriptor("string 6", 3, 6, 255, 0x0409, nullptr);
    unknown.expect_stall = true;
    steps.push_back(unknown);
    steps.push_back(get_descriptor("BOS header", 15, 0, 5, 0, [this](const Bytes& d) -> std::string {
        if (d.size() != 5 || d[1] != 15) return "not a BOS header";
        const uint16_t total = get16(d, 2);
        steps.insert(steps.begin() + 1, get_descriptor("BOS", 15, 0, total, 0, [this, total](const Bytes& all) {
            std::string why = check_chain(all, total);
            if (!why.empty()) return why;
            // The platform capabilities name the vendor requests that follow.
            static const Bytes webusb = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                         0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};
            static const Bytes msos = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                       0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
            std::vector<Step> vendor;
            // Starts behind the five-byte header; check_chain() has just shown that every length
            // is at least 2, so the walk ends.
            for (size_t at = 5; at < all.size(); at += all[at]) {
                if (all[at + 1] != 16 || all[at + 2] != 5 || all[at] < 20) continue;
                const Bytes uuid(all.begin() + long(at) + 4, all.begin() + long(at) + 20);
                if (uuid == webusb && all[at] == 24) {
                    // Request code and value come from the capability itself, so firmware may
                    // change them without a change here.
                    vendor.push_back({"WebUSB URL", setup_packet(0xC0, all[at + 22], all[at + 23], 2, 255), {}, false,
                                      [](const Bytes& u) -> std::string {
                                          return u.size() >= 3 && u[0] == u.size() && u[1] == 3 ? "" : "not a URL";
                                      }});
                } else if (uuid == msos && all[at] == 28) {
                    const uint16_t length = get16(all, at + 24);
                    const uint8_t code = all[at + 26];
                    vendor.push_back({"MS OS 2.0 set", setup_packet(0xC0, code, 0, 7, length), {}, false,
                                      [length](const Bytes& s) -> std::string {
                                          if (s.size() != length || get16(s, 8) != length) return "set length";
                                          return "";
                                      }});
                    // The same request with an index the device must not serve; it has to stall.
                    Step wrong = {"MS OS 2.0 other index", setup_packet(0xC0, code, 0, 8, length), {}, true, nullptr};
                    vendor.push_back(wrong);
                }
            }
            // One step from the WebUSB capability and two from the MS OS one, so both must be
            // present exactly once.
            if (vendor.size() != 3) return std::string("platform capabilities missing");
            steps.insert(steps.begin() + 1, vendor.begin(), vendor.end());
            return std::string();
        }));
        return "";
    }));
    steps.push_back({"set configuration", setup_packet(0x00, 9, 1, 0, 0), {}, false, nullptr});
    steps.push_back({"NTB parameters", setup_packet(0xA1, 0x80, 0, 0, 28), {}, false, [](const Bytes& p) -> std::string {
                         return p.size() == 28 && get16(p, 0) == 28 && (get16(p, 2) & 1) ? "" : "bad NTB parameters";
                     }});
    steps.push_back({"data interface on", setup_packet(0x01, 11, 1, 1, 0), {}, false, nullptr});
    control_start();
}

// One transfer block from the device: every datagram of its first table goes to the network.
void Pc::deliver_block(const Bytes& block) {
    // Shortest block that can carry a datagram: 12 bytes of header and a 16-byte table with one
    // entry and the ending zero entry.
    if (block.size() < 28 || get32(block, 0) != kNth16 || get16(block, 8) > block.size()) {
        fprintf(stderr, "usb host: malformed block from the device\n");
        return;
    }
    const uint16_t ndp = get16(block, 10);
    if (ndp + 16u > block.size() || get32(block, ndp) != kNdp16) return;
    const uint16_t length = get16(block, ndp + 4);
    for (size_t entry = ndp + 8; entry + 4 <= size_t(ndp) + length && entry + 4 <= block.size(); entry += 4) {
        const uint16_t index = get16(block, entry), size = get16(block, entry + 2);
        // A zero entry ends the table.
        if (index == 0 || size == 0) break;
        if (size_t(index) + size > block.size()) break;
        if (backend.to_network) backend.to_network(Bytes(block.begin() + index, block.begin() + index + size));
    }
}

// Moves all it can in both directions and returns when the device refuses a packet. It runs on
// change reports and straight after a frame is queued.
void Pc::data_pump() {
    Bytes packet;
    // Endpoint 1 is emptied and its packets ignored; readiness is decided by the enumeration
    // alone.
    while (sim::mcu::usb_in(address, 1, packet) == UsbHandshake::Ack) {
    }
    for (;;) {
        if (sim::mcu::usb_in(address, 2, packet) != UsbHandshake::Ack) break;
        bulk_in.insert(bulk_in.end(), packet.begin(), packet.end());
        // Packets are gathered until a short one ends the block. At 512 bytes a packet a 1024-byte
        // block takes two full packets and an empty one.
        if (packet.size() < bulk_size || bulk_in.size() >= kNtbMax) {
            deliver_block(bulk_in);
            bulk_in.clear();
        }
    }
    for (;;) {
        // The next entry is taken only when the current block and its closing empty packet are
        // both gone, so blocks never mix.
        if (out_sent >= out_block.size() && !out_zlp) {
            if (to_device.empty()) return;
            const Bytes frame = std::move(to_device.front());
            to_device.pop_front();
            const bool as_is = raw.front();
            raw.pop_front();
            if (as_is) {
                out_block = frame;
                out_sent = 0;
                // A raw block goes out unaltered, headers included, so a caller can send the
                // device blocks of any form.
                out_zlp = out_block.size() % bulk_size == 0;
                continue;
            }
            // 28 bytes go in front of the frame: the 12-byte header, then at offset 12 a 16-byte
            // table with one entry. The zero fill supplies the entry that ends the table. A
            // 60-byte frame makes a block of 88 bytes.
            out_block.assign(28 + frame.size(), 0);
            put32(out_block, 0, kNth16);
            put16(out_block, 4, 12);
            put16(out_block, 6, sequence++);
            put16(out_block, 8, uint16_t(out_block.size()));
            put16(out_block, 10, 12);
            put32(out_block, 12, kNdp16);
            put16(out_block, 16, 16);
            put16(out_block, 20, 28);
            put16(out_block, 22, uint16_t(frame.size()));
            std::copy(frame.begin(), frame.end(), out_block.begin() + 28);
            out_sent = 0;
            // A 484-byte frame fills exactly 512 bytes, so at high speed an empty packet has to
            // follow.
            out_zlp = out_block.size() % bulk_size == 0;
        }
        // Gives 0 when only the closing empty packet is left.
        const size_t size = std::min<size_t>(bulk_size, out_block.size() - out_sent);
        if (sim::mcu::usb_out(address, 2, out_block.data() + out_sent, size) != UsbHandshake::Ack) return;
        if (size == 0) out_zlp = false;
        out_sent += size;
    }
}

// Called on each change the model reports, so it must cope with having nothing to do. `session`
// makes sure one connection starts only one enumeration.
void Pc::pump() {
    if (!plugged) return;
    if (!sim::mcu::usb_device_connected()) {
        if (session) {
            session = ready = false;
            address = 0;
            steps.clear();
            stage = Stage::Done;
            // Drops a pending debounce, reset wait, time-out or next step of the device that has
            // gone.
            generation++;
        }
        return;
    }
    if (!session) {
        // A newly connected device: debounce, reset, enumerate.
        session = true;
        attempt = 0;
        const uint64_t mine = ++generation;
        sim::schedule_in(kDebounceNs, [this, mine] {
            // Checked again after the debounce, as the device may have left in the meantime.
            if (generation == mine && plugged && sim::mcu::usb_device_connected()) reset_then_enumerate();
        });
        return;
    }
    if (stage != Stage::Done) control_pump();
    if (ready) data_pump();
}

}  // namespace

// The back-end is stored before plugging, because plugging already calls its `vbus`.
void usb_host_pc_start(UsbBackend backend, bool plugged) {
    pc().backend = std::move(backend);
    sim::mcu::usb_set_listener([] { pc().pump(); });
    usb_host_pc_plug(plugged);
}

// Both directions forget the connection entirely, queued frames included. The state is cleared
// before power and attachment change, so whatever the model reports next meets a fresh session.
// Plugging while plugged therefore starts over.
void usb_host_pc_plug(bool plugged) {
    Pc& p = pc();
    p.plugged = plugged;
    p.ready = false;
    p.session = false;
    p.generation++;
    p.address = 0;
    p.steps.clear();
    p.stage = Stage::Done;
    p.error.clear();
    p.to_device.clear();
    p.raw.clear();
    p.out_block.clear();
    p.out_sent = 0;
    p.out_zlp = false;
    p.bulk_in.clear();
    if (p.backend.vbus) p.backend.vbus(plugged);
    sim::mcu::usb_host_attach(plugged);
}

bool usb_host_pc_plugged() { return pc().plugged; }
bool usb_host_pc_ready() { return pc().ready; }
const std::string& usb_host_pc_error() { return pc().error; }
// A reference to the live log, which the next enumeration clears.
const std::vector<UsbEnumerationStep>& usb_host_pc_enumeration() { return pc().log; }
const Bytes& usb_host_pc_device_mac() { return pc().mac; }

void usb_host_pc_send_frame(const Bytes& frame) {
    Pc& p = pc();
    // Frames are dropped while the device is not enumerated, as on a link that is down. 1514 is
    // the 14-byte Ethernet header and 1500 bytes of payload.
    if (!p.ready || p.to_device.size() >= kQueueMax || frame.size() > 1514) return;
    p.to_device.push_back(frame);
    p.raw.push_back(false);
    p.data_pump();
}

void usb_host_pc_send_block(const Bytes& block) {
    Pc& p = pc();
    // Bounded by the block size instead of the frame size, since the headers are already in it.
    if (!p.ready || p.to_device.size() >= kQueueMax || block.size() > kNtbMax) return;
    p.to_device.push_back(block);
    p.raw.push_back(true);
    p.data_pump();
}

}  // namespace sim::host
