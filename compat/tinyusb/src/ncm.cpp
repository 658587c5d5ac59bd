// The CDC-NCM network class: Ethernet frames travel in NCM transfer blocks (NTB16) on the bulk
// endpoints of the data interface's alternate setting 1. Every received block is hostile: its
// header, datagram table and every datagram are checked against the bytes received.
#include <atomic>
#include <cstring>

#include "dcd.h"
#include "ncm_block.h"
#include "usbd.h"

namespace {

constexpr uint8_t ep_notify = 0x81;
constexpr uint8_t ep_in = 0x82;
constexpr uint8_t ep_out = 0x02;
constexpr uint8_t ep_type_bulk = 2;
constexpr uint8_t ep_type_interrupt = 3;
constexpr uint16_t notify_size = 64;
constexpr uint32_t nth16_signature = 0x484D434E;  // "NCMH"
constexpr uint32_t ndp16_signature = 0x304D434E;  // "NCM0", no CRC
constexpr uint16_t nth16_size = 12;
constexpr uint16_t ndp16_size = 16;  // header, one datagram and the terminating entry
constexpr uint16_t datagram_offset = nth16_size + ndp16_size;
constexpr uint32_t in_max = CFG_TUD_NCM_IN_NTB_MAX_SIZE;
constexpr uint32_t out_max = CFG_TUD_NCM_OUT_NTB_MAX_SIZE;

enum Requests : uint8_t {
    SET_ETHERNET_PACKET_FILTER = 0x43,
    GET_NTB_PARAMETERS = 0x80,
    GET_NTB_FORMAT = 0x83,
    SET_NTB_FORMAT = 0x84,
    GET_NTB_INPUT_SIZE = 0x85,
    SET_NTB_INPUT_SIZE = 0x86,
};

struct Ncm {
    bool open;
    bool high_speed;
    uint8_t alternate;
    uint8_t rx[out_max];
    uint32_t rx_size;
    uint16_t rx_ndp;          // offset of the datagram table being delivered
    uint32_t rx_next;         // next entry of it
    bool rx_waiting_renew;
    bool delivering;          // inside deliver(): a renewal only lets its loop go on
    uint8_t tx[in_max];
    std::atomic<bool> tx_busy;
    uint32_t in_size;         // the host's NTB input size
    uint8_t control[28];
    uint8_t notify[16];
    uint8_t notify_step;
    uint16_t sequence;
} ncm;

uint16_t get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
uint32_t get32(const uint8_t* at) {
    return get16(at) | (static_cast<uint32_t>(get16(at + 2)) << 16);
}
void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t* at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value));
    put16(at + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t bulk_size() {
    return ncm.high_speed ? 512 : 64;
}

void receive_arm() {
    ncm.rx_waiting_renew = false;
    ncm.rx_ndp = 0;
    dcd_edpt_xfer(ep_out, ncm.rx, sizeof(ncm.rx));
}

// NETWORK_CONNECTION (connected), then CONNECTION_SPEED_CHANGE.
void notify_send() {
    memset(ncm.notify, 0, sizeof(ncm.notify));
    ncm.notify[0] = 0xA1;
    if(ncm.notify_step == 0) {
        ncm.notify[1] = 0x00;
        put16(ncm.notify + 2, 1);
        dcd_edpt_xfer(ep_notify, ncm.notify, 8);
    } else if(ncm.notify_step == 1) {
        ncm.notify[1] = 0x2A;
        put16(ncm.notify + 6, 8);
        const uint32_t bits = ncm.high_speed ? 480000000u : 12000000u;
        put32(ncm.notify + 8, bits);
        put32(ncm.notify + 12, bits);
        dcd_edpt_xfer(ep_notify, ncm.notify, 16);
    }
    ncm.notify_step++;
}

// Hands the datagrams of the table to the application one after another, each once the
// previous one is renewed; re-arms reception after the last. A loop, not a recursion through
// the renewal: a block may hold dozens of datagrams.
void deliver() {
    ncm.delivering = true;
    while(ncm.rx_ndp != 0 && !ncm.rx_waiting_renew) {
        uint16_t index = 0, length = 0;
        const NcmEntry entry = ncm_block_entry(ncm.rx, ncm.rx_ndp, ncm.rx_next++, CFG_TUD_NET_MTU, &index, &length);
        if(entry == NcmEntry::End) {
            ncm.rx_ndp = 0;
        } else if(entry == NcmEntry::Bad) {
            TU_LOG("NCM datagram out of its block dropped\r\n");
        } else {
            ncm.rx_waiting_renew = true;
            tud_network_recv_cb(ncm.rx + index, length);
        }
    }
    ncm.delivering = false;
    if(ncm.rx_ndp == 0 && !ncm.rx_waiting_renew) receive_arm();
}

void receive_complete(uint32_t size) {
    ncm.rx_size = size;
    ncm.rx_next = 0;
    if(size == 0) {
        // An empty transfer still goes to the application, whose renewal re-arms reception.
        ncm.rx_ndp = 0;
        ncm.rx_waiting_renew = true;
        tud_network_recv_cb(ncm.rx, 0);
        return;
    }
    ncm.rx_ndp = ncm_block_check(ncm.rx, size);
    if(ncm.rx_ndp == 0) TU_LOG("NCM malformed block of %u bytes dropped\r\n", static_cast<unsigned>(size));
    deliver();
}

void transmit_start(void*) {
    if(!ncm.open || ncm.alternate != 1) {
        ncm.tx_busy = false;
        return;
    }
    dcd_edpt_xfer(ep_in, ncm.tx, get16(ncm.tx + 8));
}

bool control_in(const tusb_control_request_t* request, uint16_t size) {
    return tud_control_xfer(0, request, ncm.control, size);
}

}  // namespace

void ncm_open(bool high_speed) {
    ncm.open = true;
    ncm.high_speed = high_speed;
    ncm.alternate = 0;
    ncm.in_size = in_max;
    ncm.tx_busy = false;
    dcd_edpt_open(ep_notify, ep_type_interrupt, notify_size);
}

void ncm_close(void) {
    ncm.open = false;
    ncm.alternate = 0;
    dcd_edpt_close_all();
    ncm.tx_busy = false;
}

bool ncm_set_interface(uint8_t alternate) {
    if(!ncm.open || alternate > 1) return false;
    if(alternate == ncm.alternate) return true;
    ncm.alternate = alternate;
    if(alternate == 0) {
        ncm.tx_busy = false;
        return true;
    }
    dcd_edpt_open(ep_in, ep_type_bulk, bulk_size());
    dcd_edpt_open(ep_out, ep_type_bulk, bulk_size());
    ncm.tx_busy = false;
    receive_arm();
    tud_network_init_cb();
    ncm.notify_step = 0;
    notify_send();
    return true;
}

uint8_t ncm_get_interface(void) {
    return ncm.alternate;
}

bool ncm_control_request(uint8_t stage, const tusb_control_request_t* request) {
    if((request->wIndex & 0xFF) != 0) return false;
    if(stage == CONTROL_STAGE_DATA && request->bRequest == SET_NTB_INPUT_SIZE) {
        const uint32_t size = get32(ncm.control);
        if(size >= nth16_size + ndp16_size + 64 && size <= in_max) ncm.in_size = size;
        return true;
    }
    if(stage != CONTROL_STAGE_SETUP) return true;
    switch(request->bRequest) {
    case GET_NTB_PARAMETERS:
        memset(ncm.control, 0, sizeof(ncm.control));
        put16(ncm.control, 28);
        put16(ncm.control + 2, 1);  // NTB16 only
        put32(ncm.control + 4, in_max);
        put16(ncm.control + 8, 4);
        put16(ncm.control + 12, 4);
        put32(ncm.control + 16, out_max);
        put16(ncm.control + 20, 4);
        put16(ncm.control + 24, 4);
        return control_in(request, 28);
    case GET_NTB_INPUT_SIZE:
        put32(ncm.control, ncm.in_size);
        return control_in(request, 4);
    case SET_NTB_INPUT_SIZE:
        if(request->wLength != 4) return false;
        return tud_control_xfer(0, request, ncm.control, 4);
    case GET_NTB_FORMAT:
        put16(ncm.control, 0);
        return control_in(request, 2);
    case SET_NTB_FORMAT:
        return request->wValue == 0 && tud_control_xfer(0, request, nullptr, 0);
    case SET_ETHERNET_PACKET_FILTER:
        return tud_control_xfer(0, request, nullptr, 0);
    default:
        return false;
    }
}

void ncm_xfer_complete(uint8_t ep_addr, uint32_t size) {
    if(!ncm.open) return;
    if(ep_addr == ep_out) receive_complete(size);
    if(ep_addr == ep_in) ncm.tx_busy = false;
    if(ep_addr == ep_notify) notify_send();
}

extern "C" {

void tud_network_recv_renew(void) {
    if(!ncm.rx_waiting_renew || !ncm.open || ncm.alternate != 1) return;
    ncm.rx_waiting_renew = false;
    if(!ncm.delivering) deliver();
}

bool tud_network_can_xmit(uint16_t size) {
    if(!ncm.open || ncm.alternate != 1 || ncm.tx_busy || size > CFG_TUD_NET_MTU) return false;
    return static_cast<uint32_t>(datagram_offset) + size + 1 <= ncm.in_size;
}

// One datagram per block; a block of whole packets gets a pad byte so that it ends with a
// short packet.
void tud_network_xmit(void* ref, uint16_t arg) {
    if(ncm.tx_busy.exchange(true)) return;
    const uint16_t length = tud_network_xmit_cb(ncm.tx + datagram_offset, ref, arg);
    uint16_t block = static_cast<uint16_t>(datagram_offset + length);
    if(block % bulk_size() == 0) ncm.tx[block++] = 0;
    put32(ncm.tx, nth16_signature);
    put16(ncm.tx + 4, nth16_size);
    put16(ncm.tx + 6, ncm.sequence++);
    put16(ncm.tx + 8, block);
    put16(ncm.tx + 10, nth16_size);
    uint8_t* table = ncm.tx + nth16_size;
    put32(table, ndp16_signature);
    put16(table + 4, ndp16_size);
    put16(table + 6, 0);
    put16(table + 8, datagram_offset);
    put16(table + 10, length);
    put32(table + 12, 0);
    usbd_defer(transmit_start, nullptr);
}

}  // extern "C"
