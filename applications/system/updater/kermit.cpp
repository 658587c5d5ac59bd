/*
 * Sends one file over a serial line as a Kermit sender driven entirely by the bytes it is fed.
 * kermit_start sends the first packet; after that kermit_feed_serial_data pushes received bytes
 * through a packet state machine, and a complete, checked ACK makes the transfer state machine
 * send the next packet from inside that same call. Both machines, the sequence number and the
 * negotiated lengths live in kermit_t, so one instance carries one transfer at a time and needs
 * kermit_reset_state before another start. Failures come back as false and nothing is sent again.
 */
#include "kermit.h"

#include <cstdlib>
#include <cstring>

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_log.h"

#define TAG "Kermit"

namespace {

constexpr uint8_t kermit_soh = 0x01;
constexpr uint8_t kermit_cr = 0x0D;
constexpr uint8_t kermit_qctl = '#';
// The largest value tochar can put in a printable byte: 94 + 32 = 126, '~'.
constexpr uint32_t kermit_maxl_default = 94;
// The most that two base-95 digits can hold: 94 * 95 + 94 = 9024.
constexpr uint32_t kermit_maxlx_default = 9024;
constexpr uint8_t kermit_seq_modulo = 64;
constexpr size_t kermit_init_size = 13;
/* Send-Init fields (0-based in the data): CAPAS from here, one byte per continuation bit; WINDO,
 * MAXLX1 and MAXLX2 follow the last CAPAS byte. */
constexpr size_t kermit_capas_at = 9;
constexpr int32_t kermit_capas_more = 1;
constexpr int32_t kermit_capas_long = 2;
/* LEN counts SEQ, TYPE and CHECK besides the data. */
constexpr uint32_t kermit_short_overhead = 3;
constexpr const char kermit_file_name[] = "FIRMWA.RPS";
// Without the terminating NUL, which must not go out with the name.
constexpr size_t kermit_file_name_size = sizeof(kermit_file_name) - 1;
/* One image byte needs two in the data field at most; one byte of LENX is the check. */
constexpr uint32_t kermit_maxlx_min = 3;
/* Header (SOH LEN SEQ TYPE LENX1 LENX2 HCHECK) and trailer (CHECK CR) of a long packet. */
constexpr size_t kermit_long_overhead = 9;

// Maps 0..94 to the printable bytes ' ' to '~'. Larger values leave that range, so callers must
// split or bound them first.
uint8_t tochar(uint32_t x) {
    return static_cast<uint8_t>(x + 32);
}

// Signed, so that a byte below 32 comes out negative and a range check can reject it instead of
// seeing a large number.
int32_t unchar(uint8_t c) {
    return static_cast<int32_t>(c) - 32;
}

// Flipping this one bit is its own inverse: CR (0x0D) becomes 'M' (0x4D) and 0x7F becomes '?'
// (0x3F).
uint8_t ctl(uint8_t c) {
    return c ^ 64;
}

// Folds the top two bits of the 8-bit sum into the low six, so that they still count. A sum of
// 0xC5 (197) gives 197 + 3 = 200, 200 & 0x3F = 8, sent as 40, '('.
uint8_t kermit_check(const uint8_t* bytes, size_t size) {
    uint32_t s = 0;
    for(size_t i = 0; i < size; i++) s += bytes[i];
    s &= 0xFF;
    return tochar((s + ((s & 0xC0) >> 6)) & 0x3F);
}

// True for 0x00..0x1F, 0x80..0x9F and 0x7F. Other bytes with the high bit set go out unchanged, so
// the line must carry 8 bits.
bool kermit_needs_quote(uint8_t byte) {
    return (byte & 0x60) == 0 || byte == 0x7F;
}

} // namespace

struct kermit_t {
    // Starts as our offer and is only lowered by the receiver's answer. It bounds both what is
    // sent in short packets and the LEN accepted from the receiver.
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    // Number of the next packet to send, hence one past the packet now awaiting its ACK.
    uint8_t seq_counter;
    // Kept as a pointer, not copied: the table must outlive the sender.
    const kermit_io_t* io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
    // Storage for the one packet being received; rx.contents points here while one is under way
    // and is null otherwise.
    kermit_packet_t rx_packet;
    /* The receiver announced long packets in its CAPAS. */
    bool long_packets;
};

namespace {

// Frees only the data, since the packet itself is part of kermit_t. Clearing the pointers makes a
// second call harmless, which lets the reset, failure and end-of-packet paths all call it.
void kermit_drop_packet(kermit_t* kermit) {
    if(kermit->rx.contents) {
        free(kermit->rx.contents->data);
        kermit->rx.contents->data = nullptr;
        kermit->rx.contents->sz = 0;
        kermit->rx.contents = nullptr;
    }
}

bool kermit_send_bytes(kermit_t* kermit, const uint8_t* bytes, size_t size) {
    const int32_t sent = kermit->io->comms_send(kermit->io_context, bytes, size);
    if(sent != static_cast<int32_t>(size)) {
        TAVO_LOG_E(TAG, "Sent %ld of %ld bytes", static_cast<long>(sent), static_cast<long>(size));
        return false;
    }
    return true;
}

// The number is used up even if the send then fails. After 63 comes 0.
uint8_t kermit_next_seq(kermit_t* kermit) {
    const uint8_t seq = kermit->seq_counter;
    kermit->seq_counter = static_cast<uint8_t>((seq + 1) % kermit_seq_modulo);
    return seq;
}

bool kermit_send_short(kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, size_t size) {
    // Also keeps the local buffer from overflowing: with a limit of 94 at most 91 data bytes pass,
    // which makes 97 bytes with the framing.
    tavo_check(size + kermit_short_overhead <= kermit->max_packet_length);
    uint8_t packet[kermit_maxl_default + 6];
    packet[0] = kermit_soh;
    packet[1] = tochar(static_cast<uint32_t>(size + 3));
    packet[2] = tochar(kermit_next_seq(kermit));
    packet[3] = type;
    if(size) memcpy(&packet[4], data, size);
    // The check covers LEN, SEQ, TYPE and the data but not SOH, hence the start at index 1 and the
    // size + 3.
    packet[4 + size] = kermit_check(&packet[1], size + 3);
    packet[5 + size] = kermit_cr;
    return kermit_send_bytes(kermit, packet, size + 6);
}

/* The encoded form of `raw` written at `out` (room for twice its size); its length. */
size_t kermit_encode(const uint8_t* raw, size_t size, uint8_t* out) {
    size_t n = 0;
    for(size_t i = 0; i < size; i++) {
        const uint8_t byte = raw[i];
        if(kermit_needs_quote(byte)) {
            out[n++] = kermit_qctl;
            out[n++] = ctl(byte);
        } else if(byte == kermit_qctl) {
            // A literal '#' is doubled, otherwise the receiver would take it for the prefix of a
            // quoted control byte.
            out[n++] = kermit_qctl;
            out[n++] = kermit_qctl;
        } else {
            out[n++] = byte;
        }
    }
    return n;
}

/* A long packet around the `size` data bytes already in place at packet + 7. */
bool kermit_send_long(kermit_t* kermit, kermit_packet_type_t type, uint8_t* packet, size_t size) {
    tavo_check(size + 1 <= kermit->max_ext_packet_length);
    packet[0] = kermit_soh;
    // A LEN of zero marks the long format; the real length follows in LENX1 and LENX2.
    packet[1] = tochar(0);
    packet[2] = tochar(kermit_next_seq(kermit));
    packet[3] = type;
    // LENX counts the data and the final check, in base 95. With 9022 data bytes, 9023 gives the
    // digits 94 and 93.
    packet[4] = tochar(static_cast<uint32_t>((size + 1) / 95));
    packet[5] = tochar(static_cast<uint32_t>((size + 1) % 95));
    // The header has its own check over LEN to LENX2, five bytes. It must be in place before the
    // final check, which covers it too.
    packet[6] = kermit_check(&packet[1], 5);
    packet[7 + size] = kermit_check(&packet[1], size + 6);
    packet[8 + size] = kermit_cr;
    return kermit_send_bytes(kermit, packet, size + kermit_long_overhead);
}

// Sends the next piece of the image, or End-of-File once the read yields nothing. Quoting can
// double every byte, so only half the room is read: (9024 - 1) / 2 = 4511 bytes for a long packet,
// (94 - 3) / 2 = 45 for a short one. The state stays at SEND_FILE_DATA, so each further ACK leads
// back here.
bool kermit_send_next_data(kermit_t* kermit) {
    /* So that the encoded bytes and the check stay within the receiver's MAXLX, or its MAXL when
     * it takes no long packets. */
    const size_t read_size = kermit->long_packets ? (kermit->max_ext_packet_length - 1) / 2
                                                  : (kermit->max_packet_length - kermit_short_overhead) / 2;
    uint8_t* raw = static_cast<uint8_t*>(memmgr_try_alloc(read_size));
    uint8_t* packet = static_cast<uint8_t*>(memmgr_try_alloc(read_size * 2 + kermit_long_overhead));
    bool ok = false;
    if(!raw || !packet) {
        TAVO_LOG_E(TAG, "No memory for a packet of %ld bytes", static_cast<long>(read_size));
    } else {
        const int32_t got = kermit->io->src_file_read(kermit->io_context, raw, read_size);
        if(got <= 0) {
            TAVO_LOG_I(TAG, "EOF packet");
            kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
            ok = kermit_send_short(kermit, KERMIT_PACKET_TYPE_EOF, nullptr, 0);
        } else {
            tavo_check(static_cast<size_t>(got) <= read_size);
            // Encoded straight to offset 7, behind the space for the long header. The short path
            // copies the data from there into its own buffer.
            const size_t encoded = kermit_encode(raw, static_cast<size_t>(got), packet + 7);
            ok = kermit->long_packets ? kermit_send_long(kermit, KERMIT_PACKET_TYPE_DATA, packet, encoded)
                                      : kermit_send_short(kermit, KERMIT_PACKET_TYPE_DATA, packet + 7, encoded);
        }
    }
    free(raw);
    free(packet);
    return ok;
}

/* The receiver's MAXLX from its Send-Init data: 0 when it gives none (both fields left out), -1
 * for half a field or bad digits. CAPAS may run over several bytes (continuation bit); WINDO,
 * MAXLX1 and MAXLX2 come after the last. */
int32_t kermit_receiver_maxlx(const kermit_packet_t* packet, size_t capas_end) {
    const size_t maxlx1 = capas_end + 2, maxlx2 = capas_end + 3;
    const size_t size = static_cast<size_t>(packet->sz);
    // With a single CAPAS byte at index 9 the fields sit at 11 and 12: 11 bytes or fewer mean no
    // MAXLX, 12 mean half of one, 13 are complete.
    if(size <= maxlx1) return 0;
    if(size <= maxlx2) return -1;
    const int32_t high = unchar(packet->data[maxlx1]), low = unchar(packet->data[maxlx2]);
    return high < 0 || low < 0 ? -1 : high * 95 + low;
}

// Settles the lengths from the ACK to Send-Init and answers with the File header. The session
// fields are written only once every check has passed, so a refused answer leaves the offered
// lengths in place.
bool kermit_on_init_ack(kermit_t* kermit, const kermit_packet_t* packet) {
    /* Fields the receiver leaves out take their defaults: without CAPAS, no long packets; the
     * MAXLX fields are needed only with them. It may also answer with more than we asked for. */
    if(packet->sz < 1) {
        TAVO_LOG_E(TAG, "Invalid ACK packet size: %ld", static_cast<long>(packet->sz));
        return false;
    }
    const size_t size = static_cast<size_t>(packet->sz);
    /* capas_end: the last CAPAS byte. */
    size_t capas_end = kermit_capas_at;
    while(capas_end + 1 < size && (unchar(packet->data[capas_end]) & kermit_capas_more)) capas_end++;
    const bool capas_long = size > kermit_capas_at &&
                            (unchar(packet->data[kermit_capas_at]) & kermit_capas_long) != 0;
    // May be negative for a bad byte; the signed comparison below rejects that before the value is
    // cast to unsigned.
    const int32_t maxl = unchar(packet->data[0]);
    const int32_t maxlx = capas_long ? kermit_receiver_maxlx(packet, capas_end) : 0;
    if(maxlx < 0) {
        TAVO_LOG_E(TAG, "Invalid ACK packet size: %ld", static_cast<long>(packet->sz));
        return false;
    }
    /* Long packets without a length they may take: short ones, within MAXL. */
    const bool long_packets = capas_long && maxlx > 0;
    TAVO_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", static_cast<long>(maxl), static_cast<long>(maxlx));
    /* The File header must fit a short packet, a data packet at least one image byte. */
    if(maxl < static_cast<int32_t>(kermit_file_name_size + kermit_short_overhead) ||
       (long_packets && maxlx < static_cast<int32_t>(kermit_maxlx_min))) {
        TAVO_LOG_E(TAG, "Receiver's lengths unusable");
        return false;
    }
    /* Nothing above what we offered is taken. */
    if(static_cast<uint32_t>(maxl) < kermit->max_packet_length) kermit->max_packet_length = static_cast<uint32_t>(maxl);
    if(long_packets && static_cast<uint32_t>(maxlx) < kermit->max_ext_packet_length) {
        kermit->max_ext_packet_length = static_cast<uint32_t>(maxlx);
    }
    kermit->long_packets = long_packets;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
    return kermit_send_short(kermit, KERMIT_PACKET_TYPE_FILE, reinterpret_cast<const uint8_t*>(kermit_file_name),
                             kermit_file_name_size);
}

// Each ACK confirms the packet sent in the current state and triggers the next: Send-Init, File,
// Data repeated, End-of-File, Break. The ACK of Break sends nothing and ends the transfer.
bool kermit_on_ack(kermit_t* kermit, const kermit_packet_t* packet) {
    switch(kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS: return kermit_on_init_ack(kermit, packet);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA: return kermit_send_next_data(kermit);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return kermit_send_short(kermit, KERMIT_PACKET_TYPE_BREAK, nullptr, 0);
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        TAVO_LOG_I(TAG, "File transfer done");
        return true;
    default:
        TAVO_LOG_E(TAG, "Invalid state for ACK packet: %d", kermit->file_transfer_state);
        return false;
    }
}

bool kermit_process_packet(kermit_t* kermit) {
    const kermit_rx_t& rx = kermit->rx;
    // An ACK must carry the number of the packet last sent. After packet 63 the counter is 0, and
    // (63 + 1) % 64 matches it.
    if(static_cast<uint8_t>((rx.seq + 1) % kermit_seq_modulo) != kermit->seq_counter) {
        TAVO_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    if(rx.type == KERMIT_PACKET_TYPE_NAK) {
        TAVO_LOG_E(TAG, "NAK received");
        return false;
    }
    if(rx.type == KERMIT_PACKET_TYPE_ACK) return kermit_on_ack(kermit, rx.contents);
    TAVO_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", rx.type, rx.type);
    return false;
}

/* The block check over LEN, SEQ, TYPE and the data as they came. */
bool kermit_packet_check_ok(const kermit_t* kermit) {
    const kermit_rx_t& rx = kermit->rx;
    const kermit_packet_t* packet = rx.contents;
    // LEN is rebuilt from sz because rx.len has been counted down to zero by now.
    uint8_t head[3] = {tochar(static_cast<uint32_t>(packet->sz + 3)), tochar(rx.seq), rx.type};
    uint32_t s = static_cast<uint32_t>(head[0]) + head[1] + head[2];
    for(int32_t i = 0; i < packet->sz; i++) s += packet->data[i];
    s &= 0xFF;
    // A check byte below 32 was stored as a wrapped 16-bit value, far above 63, so it can never
    // match.
    return static_cast<uint16_t>((s + ((s & 0xC0) >> 6)) & 0x3F) == rx.checksum;
}

/* The receiver stays in ERROR until the sender is reset. */
bool kermit_fail(kermit_t* kermit) {
    kermit->rx.state = KERMIT_PACKET_STATE_ERROR;
    kermit_drop_packet(kermit);
    return false;
}

// Checks the length before allocating. A LEN of zero, the mark of a long packet, fails the lower
// bound, so the receiver must answer in short packets.
bool kermit_on_len(kermit_t* kermit, uint8_t byte) {
    kermit_rx_t& rx = kermit->rx;
    const int32_t len = unchar(byte);
    if(len > static_cast<int32_t>(kermit->max_packet_length)) {
        TAVO_LOG_E(TAG, "Invalid packet length: %u > %lu", static_cast<unsigned>(byte - 32u),
                   static_cast<unsigned long>(kermit->max_packet_length));
        return kermit_fail(kermit);
    }
    if(rx.contents) {
        TAVO_LOG_E(TAG, "Packet already allocated but not processed");
        return kermit_fail(kermit);
    }
    if(len < 3) {
        TAVO_LOG_E(TAG, "Invalid packet length: %d < 3", static_cast<int>(len));
        return kermit_fail(kermit);
    }
    rx.contents = &kermit->rx_packet;
    rx.contents->sz = 0;
    rx.contents->data = nullptr;
    if(len > 3) {
        rx.contents->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(len - 3)));
    }
    // From here on only data bytes are counted; SEQ, TYPE and the check have states of their own.
    rx.len = static_cast<uint8_t>(len - 3);
    rx.state = KERMIT_PACKET_STATE_WAIT_SEQ;
    return true;
}

bool kermit_on_end(kermit_t* kermit, uint8_t byte) {
    if(byte != kermit_cr) {
        TAVO_LOG_E(TAG, "Invalid end of packet");
        return kermit_fail(kermit);
    }
    bool ok;
    if(!kermit_packet_check_ok(kermit)) {
        TAVO_LOG_E(TAG, "Checksum mismatch");
        ok = false;
    } else {
        ok = kermit_process_packet(kermit);
    }
    // Only after processing, which still reads the contents. A failed packet returns false but
    // leaves the machine waiting for a new mark, unlike kermit_fail.
    kermit_drop_packet(kermit);
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    return ok;
}

// Takes one byte one state further. Anything before SOH is skipped, so prompt text left on the
// line does no harm.
bool kermit_feed_byte(kermit_t* kermit, uint8_t byte) {
    kermit_rx_t& rx = kermit->rx;
    switch(rx.state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
        if(byte == kermit_soh) rx.state = KERMIT_PACKET_STATE_WAIT_LEN;
        return true;
    case KERMIT_PACKET_STATE_WAIT_LEN: return kermit_on_len(kermit, byte);
    case KERMIT_PACKET_STATE_WAIT_SEQ:
        rx.seq = static_cast<uint8_t>(unchar(byte));
        rx.state = KERMIT_PACKET_STATE_WAIT_TYPE;
        return true;
    case KERMIT_PACKET_STATE_WAIT_TYPE:
        rx.type = static_cast<kermit_packet_type_t>(byte);
        rx.state = rx.len ? KERMIT_PACKET_STATE_WAIT_CONTENTS : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
        rx.contents->data[rx.contents->sz++] = byte;
        rx.len--;
        // Control bytes are quoted inside data, so a bare CR with bytes still due means that some
        // were lost.
        if(byte == kermit_cr && rx.len) {
            TAVO_LOG_E(TAG, "Packet cut short");
            return kermit_fail(kermit);
        }
        if(!rx.len) rx.state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
        rx.checksum = static_cast<uint16_t>(unchar(byte));
        rx.state = KERMIT_PACKET_STATE_WAIT_END;
        return true;
    case KERMIT_PACKET_STATE_WAIT_END: return kermit_on_end(kermit, byte);
    case KERMIT_PACKET_STATE_ERROR:
        TAVO_LOG_E(TAG, "Error state");
        TAVO_LOG_E(TAG, "Invalid state: %d", rx.state);
        return false;
    default: TAVO_LOG_E(TAG, "Invalid state: %d", rx.state); return false;
    }
}

} // namespace

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    tavo_check(io);
    kermit_t* kermit = static_cast<kermit_t*>(calloc(1, sizeof(kermit_t)));
    kermit->io = io;
    kermit->io_context = context;
    // Needed even after calloc: a zeroed receive state would be ERROR, and no byte would be
    // accepted.
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    tavo_check(kermit);
    kermit_drop_packet(kermit);
    free(kermit);
}

void kermit_reset_state(kermit_t* kermit) {
    tavo_check(kermit);
    kermit_drop_packet(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = kermit_maxl_default;
    kermit->max_ext_packet_length = kermit_maxlx_default;
    kermit->long_packets = false;
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->rx.len = 0;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

// Offers our lengths, type-1 checks and long packets. The timeout is only told to the receiver and
// must not exceed 94 to stay printable.
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    tavo_check(kermit && kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    const uint8_t init[kermit_init_size] = {
        tochar(kermit->max_packet_length),
        tochar(timeout_seconds),
        tochar(0),
        ctl(0),
        tochar(kermit_cr),
        kermit_qctl,
        'N',
        '1',
        ' ',
        tochar(2),
        tochar(0),
        tochar(kermit->max_ext_packet_length / 95),
        tochar(kermit->max_ext_packet_length % 95),
    };
    return kermit_send_short(kermit, KERMIT_PACKET_TYPE_INIT, init, sizeof init);
}

// The byte that completes an ACK also reads and sends the next packet, so this call can last as
// long as the callbacks do. Bytes after a failing one are not looked at.
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    tavo_check(kermit && data && length);
    for(size_t i = 0; i < length; i++) {
        if(!kermit_feed_byte(kermit, data[i])) return false;
    }
    return true;
}

// Also true in IDLE and after a failure, so it cannot tell a broken transfer from a running one;
// the feed's result does that.
bool kermit_is_active(kermit_t* kermit) {
    tavo_check(kermit);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}
