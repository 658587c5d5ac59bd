/*
 * Turns a Message into one flat byte string and back, with integers written low byte first
 * whatever the host's byte order. encode appends the fields through put; decode reads them in the
 * same order through a Reader, whose position moves only past bytes known to be there. An empty
 * message takes 12 bytes, and each item adds 13 plus its data.
 */
#include "sim/radio/wire.hpp"

namespace sim::radio::wire {
namespace {

// Bytes of the value above the given count are dropped: 0x0102 in 4 bytes becomes 02 01 00 00.
void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(uint8_t(value >> (8 * i)));
}

struct Reader {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    bool take(uint64_t* value, int n) {
        // at never passes the end, so the subtraction cannot wrap; adding n to at instead could
        // overflow.
        if (bytes.size() - at < size_t(n)) return false;
        *value = 0;
        for (int i = 0; i < n; i++) *value |= uint64_t(bytes[at + i]) << (8 * i);
        at += n;
        return true;
    }
};

}  // namespace

// Layout: u64 now, u32 count, then per item u8 kind, u64 at, u32 length, data.
std::vector<uint8_t> encode(const Message& message) {
    std::vector<uint8_t> out;
    put(out, message.now_ns, 8);
    put(out, message.items.size(), 4);
    for (const Item& item : message.items) {
        put(out, uint8_t(item.kind), 1);
        put(out, item.at_ns, 8);
        put(out, item.data.size(), 4);
        out.insert(out.end(), item.data.begin(), item.data.end());
    }
    return out;
}

// On false the message may already hold the new time and the items read before the bad one.
bool decode(std::span<const uint8_t> bytes, Message* message) {
    Reader r{bytes};
    uint64_t count = 0;
    if (!r.take(&message->now_ns, 8) || !r.take(&count, 4)) return false;
    message->items.clear();
    for (uint64_t i = 0; i < count; i++) {
        uint64_t kind = 0, at = 0, length = 0;
        if (!r.take(&kind, 1) || !r.take(&at, 8) || !r.take(&length, 4)) return false;
        if (bytes.size() - r.at < length) return false;
        Item item{Kind(kind), at, {bytes.begin() + r.at, bytes.begin() + r.at + length}};
        r.at += length;
        message->items.push_back(std::move(item));
    }
    // Bytes left over after the last item make the whole message invalid.
    return r.at == bytes.size();
}

std::vector<uint8_t> u32_bytes(uint32_t value) {
    std::vector<uint8_t> out;
    put(out, value, 4);
    return out;
}

// Missing high bytes count as zero and bytes past the fourth are ignored, so empty data gives 0.
uint32_t bytes_u32(const std::vector<uint8_t>& data) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < data.size(); i++) v |= uint32_t(data[i]) << (8 * i);
    return v;
}

}  // namespace sim::radio::wire
