// Device controller driver for the OTG_HS controller in slave mode: packets move through the
// shared receive FIFO and the per-endpoint transmit FIFOs, control transfers one packet at a
// time (the control endpoint's size fields hold only a few packets).
#include <algorithm>
#include <cstring>

#include <k31_mcu.h>

#include "dcd.h"

namespace {

// Runs USB transfers on the OTG_HS controller by copying packets between its FIFOs and the
// callers' buffers. dcd_edpt_xfer fills a Transfer record and starts the hardware; dcd_int_handler
// then drains the receive FIFO, refills the transmit FIFOs and reports the end through
// usbd_event_xfer_complete. The transfers table is shared between the two, and the usbd_event
// functions run inside the interrupt handler. The working order is dcd_init, a bus reset with its
// speed event, dcd_edpt_open for endpoints other than 0, then transfers. A bus reset or
// dcd_edpt_close_all forgets those endpoints, so they must be opened again.
constexpr unsigned endpoints = 4;
constexpr uint16_t ep0_size = CFG_TUD_ENDPOINT0_SIZE;
// Counts register reads, not time.
constexpr uint32_t reset_wait_max = 100000;
// FIFO RAM in words: receive, then the transmit FIFOs of endpoints 0 to 3.
constexpr uint32_t rx_fifo_words = 0x140;
// A packet enters its FIFO whole or not at all, so each FIFO must hold at least one packet of its
// endpoint: 0x10 words take 64 bytes, 0x100 words take two packets of 512. With the receive part
// the total is 0x280 words.
constexpr uint32_t tx_fifo_words[endpoints] = {0x20, 0x10, 0x100, 0x10};

// One direction of one endpoint. The record outlives its transfer; busy tells whether it is in
// use.
struct Transfer {
    uint8_t* buffer;
    uint16_t total;
    uint16_t done;      // bytes moved so far (OUT: received; IN: written to the FIFO)
    // Stored as the offset in buffer where that hardware transfer ends, so it compares directly
    // with done. A 150-byte control transfer in 64-byte packets passes through 64, 128 and 150.
    uint16_t chunk;     // size of the hardware transfer in progress
    uint16_t max_packet;
    bool busy;
};

Transfer transfers[endpoints][2];  // [n][0] OUT, [n][1] IN
uint8_t setup_packet[8];

// 0x82 gives [2][1] and 0x02 gives [2][0]. The modulo keeps the index inside the table, but a
// number of 4 or more would land on another endpoint's record, so dcd_edpt_open and dcd_edpt_xfer
// reject it beforehand.
Transfer& transfer_of(uint8_t ep_addr) {
    return transfers[tu_edpt_number(ep_addr) % endpoints][tu_edpt_is_in(ep_addr) ? 1 : 0];
}

// Gives up after reset_wait_max reads, so a controller that does not answer cannot hang the
// caller. The caller is not told and simply goes on.
void wait_reset_done(uint32_t bits) {
    for(uint32_t i = 0; i < reset_wait_max && (USB_OTG_HS->GRSTCTL & bits); i++) {
    }
}

void fifo_flush_all() {
    // FIFO number 0x10 selects all transmit FIFOs at once.
    USB_OTG_HS->GRSTCTL = USB_OTG_GRSTCTL_TXFFLSH | (0x10u << USB_OTG_GRSTCTL_TXFNUM_Pos);
    wait_reset_done(USB_OTG_GRSTCTL_TXFFLSH);
    USB_OTG_HS->GRSTCTL = USB_OTG_GRSTCTL_RXFFLSH;
    wait_reset_done(USB_OTG_GRSTCTL_RXFFLSH);
}

void fifo_setup() {
    USB_OTG_HS->GRXFSIZ = rx_fifo_words;
    uint32_t start = rx_fifo_words;
    for(unsigned n = 0; n < endpoints; n++) {
        // The upper half is the size and the lower half the start address, both in words. The
        // FIFOs lie back to back: 0x140, 0x160, 0x170 and 0x270.
        USB_OTG_HS_DIEPTXF(n) = (tx_fifo_words[n] << 16) | start;
        start += tx_fifo_words[n];
    }
}

void ep0_arm_setup() {
    // Room for three setup packets of 8 bytes, 24 in all, as a host may send several in a row.
    USB_OTG_HS_OUTEP(0)->DOEPTSIZ = (3u << USB_OTG_DOEPTSIZ_STUPCNT_Pos) | (1u << USB_OTG_EPTSIZ_PKTCNT_Pos) | 24u;
}

// Writes whole packets of the IN transfer while its FIFO has room.
void in_fill_fifo(unsigned n) {
    Transfer& t = transfers[n][1];
    while(t.done < t.chunk) {
        const uint16_t packet = std::min<uint16_t>(t.max_packet, static_cast<uint16_t>(t.chunk - t.done));
        const uint32_t words = (packet + 3u) / 4u;
        // Only whole packets are written. When the next one does not fit, the loop stops and the
        // FIFO-empty interrupt below resumes it from t.done.
        if((USB_OTG_HS_INEP(n)->DTXFSTS & 0xFFFF) < words) break;
        for(uint32_t w = 0; w < words; w++) {
            uint32_t word = 0;
            const uint16_t at = static_cast<uint16_t>(t.done + w * 4);
            const uint16_t left = static_cast<uint16_t>(t.done + packet - at);
            // The FIFO takes whole words, so the end of a packet is padded with zeros: 13 bytes
            // need 4 words, and the last carries 1 byte. The limit keeps the copy from reading
            // past the caller's buffer.
            memcpy(&word, t.buffer + at, std::min<uint16_t>(4, left));
            USB_OTG_HS_DFIFO(n) = word;
        }
        t.done = static_cast<uint16_t>(t.done + packet);
    }
    if(t.done < t.chunk) {
        // The empty interrupt stays on only while data is waiting. An idle FIFO is empty too, so
        // leaving it enabled would fire without end.
        USB_OTG_HS_DEVICE->DIEPEMPMSK |= 1u << n;
    } else {
        USB_OTG_HS_DEVICE->DIEPEMPMSK &= ~(1u << n);
    }
}

void in_start_chunk(unsigned n) {
    Transfer& t = transfers[n][1];
    const uint16_t left = static_cast<uint16_t>(t.total - t.done);
    t.chunk = n == 0 ? std::min(left, ep0_size) : left;
    // A transfer of 0 bytes still sends one empty packet, as a control status stage needs. A size
    // that is an exact multiple of max_packet gets no empty packet after it. max_packet must not
    // be 0 here; dcd_edpt_open sets it, and dcd_edpt_xfer does for endpoint 0.
    const uint32_t packets = t.chunk == 0 ? 1 : (t.chunk + t.max_packet - 1u) / t.max_packet;
    t.chunk = static_cast<uint16_t>(t.done + t.chunk);
    USB_OTG_HS_INEP(n)->DIEPTSIZ = (packets << USB_OTG_EPTSIZ_PKTCNT_Pos) | (t.chunk - t.done);
    // The endpoint is enabled before the FIFO is filled, as slave mode expects: size first, enable
    // next, data last.
    USB_OTG_HS_INEP(n)->DIEPCTL |= USB_OTG_EPCTL_EPENA | USB_OTG_EPCTL_CNAK;
    in_fill_fifo(n);
}

void out_start_chunk(unsigned n) {
    Transfer& t = transfers[n][0];
    const uint16_t left = static_cast<uint16_t>(t.total - t.done);
    const uint16_t chunk = n == 0 ? std::min(left, ep0_size) : left;
    const uint32_t packets = chunk == 0 ? 1 : (chunk + t.max_packet - 1u) / t.max_packet;
    t.chunk = static_cast<uint16_t>(t.done + chunk);
    if(n == 0) {
        // Writing the size register also sets the setup count again, so endpoint 0 can still take
        // a new setup packet during the data or status stage.
        USB_OTG_HS_OUTEP(0)->DOEPTSIZ = (3u << USB_OTG_DOEPTSIZ_STUPCNT_Pos) | (1u << USB_OTG_EPTSIZ_PKTCNT_Pos) | ep0_size;
    } else {
        // The controller wants an OUT size in whole packets. A 100-byte buffer with 64-byte
        // packets asks for 2 packets, 128 bytes, and rx_pop keeps the surplus out of the buffer.
        USB_OTG_HS_OUTEP(n)->DOEPTSIZ = (packets << USB_OTG_EPTSIZ_PKTCNT_Pos) | (packets * t.max_packet);
    }
    USB_OTG_HS_OUTEP(n)->DOEPCTL |= USB_OTG_EPCTL_EPENA | USB_OTG_EPCTL_CNAK;
}

// One entry of the receive FIFO: setup bytes or OUT data into the endpoint's buffer; bytes
// beyond the buffer are read and dropped.
void rx_pop() {
    // Reading this register removes the entry, so it is read once and then taken apart. Its data
    // words must be read as well, or the next entry would be misread.
    const uint32_t status = USB_OTG_HS->GRXSTSP;
    const unsigned n = status & USB_OTG_GRXSTSP_EPNUM;
    const uint32_t count = (status & USB_OTG_GRXSTSP_BCNT) >> USB_OTG_GRXSTSP_BCNT_Pos;
    const uint32_t kind = (status & USB_OTG_GRXSTSP_PKTSTS) >> USB_OTG_GRXSTSP_PKTSTS_Pos;
    const uint32_t words = (count + 3) / 4;
    if(kind == USB_OTG_PKTSTS_SETUP_DATA) {
        for(uint32_t w = 0; w < words; w++) {
            const uint32_t word = USB_OTG_HS_DFIFO(0);
            // A setup packet is 8 bytes, two words; further words are read only to empty the FIFO.
            if(w < 2) memcpy(setup_packet + 4 * w, &word, 4);
        }
    } else if(kind == USB_OTG_PKTSTS_OUT_DATA) {
        Transfer& t = transfers[n % endpoints][0];
        for(uint32_t w = 0; w < words; w++) {
            const uint32_t word = USB_OTG_HS_DFIFO(n);
            const uint32_t bytes = std::min<uint32_t>(4, count - 4 * w);
            // With no transfer set up, total and done are both 0, so there is no room and the null
            // buffer is not touched.
            const uint32_t room = t.total > t.done ? t.total - t.done : 0;
            const uint32_t take = std::min(bytes, room);
            if(take) memcpy(t.buffer + t.done, &word, take);
            t.done = static_cast<uint16_t>(t.done + take);
        }
    }
}

void out_endpoint_interrupt(unsigned n) {
    const uint32_t flags = USB_OTG_HS_OUTEP(n)->DOEPINT;
    // Flags are cleared before they are handled, so an event raised during the handling is not
    // lost.
    USB_OTG_HS_OUTEP(n)->DOEPINT = flags;
    if(n == 0 && (flags & USB_OTG_DOEPINT_STUP)) {
        // A new setup packet ends whatever control transfer was under way. Clearing busy first
        // lets usbd_event_setup start the next stage at once; the abandoned transfer gets no
        // completion event.
        transfers[0][0].busy = false;
        transfers[0][1].busy = false;
        usbd_event_setup(setup_packet);
    }
    if(flags & USB_OTG_EPINT_XFRC) {
        Transfer& t = transfers[n][0];
        // The controller can also report completion when no transfer is running, for instance
        // after a stall has cleared busy.
        if(!t.busy) return;
        // Only endpoint 0 is split into packets, so only it is armed again, and only after a full
        // packet with more to come. A short packet fails the test and ends the transfer early; the
        // event then reports the bytes received.
        if(t.done < t.total && t.done == t.chunk && n == 0 && t.done % t.max_packet == 0) {
            out_start_chunk(n);
            return;
        }
        t.busy = false;
        usbd_event_xfer_complete(static_cast<uint8_t>(n), t.done);
    }
}

void in_endpoint_interrupt(unsigned n) {
    const uint32_t flags = USB_OTG_HS_INEP(n)->DIEPINT;
    // TXFE is a status that goes away when the FIFO is filled, so it is not written back.
    USB_OTG_HS_INEP(n)->DIEPINT = flags & ~USB_OTG_DIEPINT_TXFE;
    if((flags & USB_OTG_DIEPINT_TXFE) && (USB_OTG_HS_DEVICE->DIEPEMPMSK & (1u << n))) in_fill_fifo(n);
    if(flags & USB_OTG_EPINT_XFRC) {
        Transfer& t = transfers[n][1];
        if(!t.busy) return;
        // Can hold only for endpoint 0, whose transfers go out one packet at a time; the others
        // start with the whole size.
        if(t.done < t.total) {
            in_start_chunk(n);
            return;
        }
        t.busy = false;
        usbd_event_xfer_complete(static_cast<uint8_t>(n | tu_edpt_dir_in), t.total);
    }
}

void bus_reset() {
    // Running transfers are dropped without a completion event. The max_packet values go too.
    memset(transfers, 0, sizeof(transfers));
    USB_OTG_HS_DEVICE->DCFG &= ~USB_OTG_DCFG_DAD;
    for(unsigned n = 0; n < endpoints; n++) {
        USB_OTG_HS_OUTEP(n)->DOEPCTL |= USB_OTG_EPCTL_SNAK;
        USB_OTG_HS_INEP(n)->DIEPCTL |= USB_OTG_EPCTL_SNAK;
    }
    fifo_flush_all();
    // IN endpoints use the low 16 bits and OUT endpoints the high 16, so this leaves only endpoint
    // 0 enabled. dcd_edpt_open adds the rest.
    USB_OTG_HS_DEVICE->DAINTMSK = (1u << 16) | 1u;
    USB_OTG_HS_DEVICE->DOEPMSK = USB_OTG_DOEPINT_STUP | USB_OTG_EPINT_XFRC;
    USB_OTG_HS_DEVICE->DIEPMSK = USB_OTG_EPINT_XFRC;
    USB_OTG_HS_DEVICE->DIEPEMPMSK = 0;
    ep0_arm_setup();
}

}  // namespace

void dcd_init(tusb_speed_t speed) {
    USB_OTG_HS->GRSTCTL = USB_OTG_GRSTCTL_CSRST;
    wait_reset_done(USB_OTG_GRSTCTL_CSRST);
    // Forces the device role, whatever the ID pin says. It comes after the core reset.
    USB_OTG_HS->GUSBCFG |= USB_OTG_GUSBCFG_FDMOD;
    USB_OTG_HS_DEVICE->DCFG = (USB_OTG_HS_DEVICE->DCFG & ~USB_OTG_DCFG_DSPD) |
                              (speed == TUSB_SPEED_FULL ? USB_OTG_DCFG_DSPD_FULL : 0u);
    fifo_setup();
    fifo_flush_all();
    // Writing ones clears events left from before, so the first interrupt is a real one.
    USB_OTG_HS->GINTSTS = 0xFFFFFFFFu;
    USB_OTG_HS->GINTMSK = USB_OTG_GINTSTS_USBRST | USB_OTG_GINTSTS_ENUMDNE | USB_OTG_GINTSTS_USBSUSP |
                          USB_OTG_GINTSTS_RXFLVL | USB_OTG_GINTSTS_IEPINT | USB_OTG_GINTSTS_OEPINT |
                          USB_OTG_GINTSTS_OTGINT;
    USB_OTG_HS->GAHBCFG |= USB_OTG_GAHBCFG_GINT;
    // Leaving soft disconnect is what makes the device visible to the host, so it comes last, when
    // the FIFOs and interrupts are ready.
    USB_OTG_HS_DEVICE->DCTL &= ~USB_OTG_DCTL_SDIS;
}

void dcd_int_handler(void) {
    const uint32_t pending = USB_OTG_HS->GINTSTS & USB_OTG_HS->GINTMSK;
    if(pending & USB_OTG_GINTSTS_USBRST) {
        USB_OTG_HS->GINTSTS = USB_OTG_GINTSTS_USBRST;
        // The reset itself is not reported. The device core hears of it at ENUMDNE below, once the
        // speed is known, so the state must be cleared first when both are pending.
        bus_reset();
    }
    if(pending & USB_OTG_GINTSTS_ENUMDNE) {
        USB_OTG_HS->GINTSTS = USB_OTG_GINTSTS_ENUMDNE;
        const uint32_t speed = (USB_OTG_HS_DEVICE->DSTS & USB_OTG_DSTS_ENUMSPD) >> USB_OTG_DSTS_ENUMSPD_Pos;
        USB_OTG_HS_INEP(0)->DIEPCTL = USB_OTG_HS_INEP(0)->DIEPCTL & ~3u;  // 64-byte control packets
        usbd_event_bus_reset(speed == USB_OTG_DSTS_ENUMSPD_HIGH ? TUSB_SPEED_HIGH : TUSB_SPEED_FULL);
    }
    if(pending & USB_OTG_GINTSTS_USBSUSP) {
        USB_OTG_HS->GINTSTS = USB_OTG_GINTSTS_USBSUSP;
        usbd_event_suspend();
    }
    if(pending & USB_OTG_GINTSTS_OTGINT) {
        const uint32_t otg = USB_OTG_HS->GOTGINT;
        // The cause is cleared in GOTGINT; the OTGINT bit in GINTSTS only mirrors it.
        USB_OTG_HS->GOTGINT = otg;
        if(otg & USB_OTG_GOTGINT_SEDET) usbd_event_unplugged();
    }
    // The FIFO is drained before the endpoint interrupts, so setup bytes and OUT data are in
    // memory when completion is reported. The limit of 64 bounds the time spent here; entries left
    // over keep the interrupt pending.
    for(uint32_t i = 0; i < 64 && (USB_OTG_HS->GINTSTS & USB_OTG_GINTSTS_RXFLVL); i++) rx_pop();
    if(pending & (USB_OTG_GINTSTS_OEPINT | USB_OTG_GINTSTS_IEPINT)) {
        const uint32_t daint = USB_OTG_HS_DEVICE->DAINT & USB_OTG_HS_DEVICE->DAINTMSK;
        // OUT goes before IN, so a setup packet ends the old control transfer before the IN side
        // is looked at.
        for(unsigned n = 0; n < endpoints; n++) {
            if(daint & (1u << (16 + n))) out_endpoint_interrupt(n);
            if(daint & (1u << n)) in_endpoint_interrupt(n);
        }
    }
}

// Keeps the speed setting made in dcd_init. The address is not masked, so it must be within USB's
// range of 0 to 127.
void dcd_set_address(uint8_t address) {
    USB_OTG_HS_DEVICE->DCFG = (USB_OTG_HS_DEVICE->DCFG & ~USB_OTG_DCFG_DAD) |
                              (static_cast<uint32_t>(address) << USB_OTG_DCFG_DAD_Pos);
}

bool dcd_edpt_open(uint8_t ep_addr, uint8_t type, uint16_t max_packet) {
    const unsigned n = tu_edpt_number(ep_addr);
    // Endpoint 0 is refused because bus_reset and the ENUMDNE step set it up.
    if(n == 0 || n >= endpoints) return false;
    transfer_of(ep_addr).max_packet = max_packet;
    // Data starts at DATA0, and the endpoint answers NAK until a transfer clears that. The type
    // goes in unchanged, as USB numbers it: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
    const uint32_t ctl = max_packet | USB_OTG_EPCTL_USBAEP | (static_cast<uint32_t>(type) << USB_OTG_EPCTL_EPTYP_Pos) |
                         USB_OTG_EPCTL_SD0PID | USB_OTG_EPCTL_SNAK;
    if(tu_edpt_is_in(ep_addr)) {
        // IN endpoint n uses transmit FIFO n, the one fifo_setup sized for it.
        USB_OTG_HS_INEP(n)->DIEPCTL = ctl | (n << USB_OTG_EPCTL_TXFNUM_Pos);
        USB_OTG_HS_DEVICE->DAINTMSK |= 1u << n;
    } else {
        USB_OTG_HS_OUTEP(n)->DOEPCTL = ctl;
        USB_OTG_HS_DEVICE->DAINTMSK |= 1u << (16 + n);
    }
    return true;
}

// Starts at 1, so endpoint 0 keeps working. Transfers on the others end without a completion
// event.
void dcd_edpt_close_all(void) {
    for(unsigned n = 1; n < endpoints; n++) {
        USB_OTG_HS_INEP(n)->DIEPCTL = USB_OTG_EPCTL_SNAK | USB_OTG_EPCTL_EPDIS;
        USB_OTG_HS_OUTEP(n)->DOEPCTL = USB_OTG_EPCTL_SNAK | USB_OTG_EPCTL_EPDIS;
        transfers[n][0] = {};
        transfers[n][1] = {};
    }
    USB_OTG_HS_DEVICE->DAINTMSK = (1u << 16) | 1u;
    USB_OTG_HS_DEVICE->DIEPEMPMSK = 0;
}

bool dcd_edpt_xfer(uint8_t ep_addr, uint8_t* buffer, uint16_t size) {
    const unsigned n = tu_edpt_number(ep_addr);
    if(n >= endpoints) return false;
    Transfer& t = transfer_of(ep_addr);
    // bus_reset clears this value and dcd_edpt_open does not accept endpoint 0, so it is set for
    // each transfer.
    if(n == 0) t.max_packet = ep0_size;
    t.buffer = buffer;
    t.total = size;
    t.done = 0;
    // Set before the start, because the completion interrupt may come at once and is ignored while
    // busy is false. An earlier transfer is not checked for, so the caller must know that the
    // endpoint is free.
    t.busy = true;
    if(tu_edpt_is_in(ep_addr)) {
        in_start_chunk(n);
    } else {
        out_start_chunk(n);
    }
    return true;
}

bool dcd_edpt_busy(uint8_t ep_addr) {
    return transfer_of(ep_addr).busy;
}

void dcd_edpt_stall(uint8_t ep_addr) {
    const unsigned n = tu_edpt_number(ep_addr);
    // The host learns of a control stall on the IN side first, so that side is set last.
    if(n == 0 || !tu_edpt_is_in(ep_addr)) USB_OTG_HS_OUTEP(n)->DOEPCTL |= USB_OTG_EPCTL_STALL;
    if(n == 0 || tu_edpt_is_in(ep_addr)) USB_OTG_HS_INEP(n)->DIEPCTL |= USB_OTG_EPCTL_STALL;
    // A stalled control transfer will not finish, so both directions are freed here and no
    // completion is reported. The next setup packet starts afresh.
    if(n == 0) {
        transfers[0][0].busy = false;
        transfers[0][1].busy = false;
    }
}

// Clearing a halt also restarts the data toggle at DATA0, as USB requires; otherwise host and
// device could disagree and the next packet would be taken for a repeat.
void dcd_edpt_clear_stall(uint8_t ep_addr) {
    const unsigned n = tu_edpt_number(ep_addr);
    if(tu_edpt_is_in(ep_addr)) {
        USB_OTG_HS_INEP(n)->DIEPCTL = (USB_OTG_HS_INEP(n)->DIEPCTL & ~USB_OTG_EPCTL_STALL) | USB_OTG_EPCTL_SD0PID;
    } else {
        USB_OTG_HS_OUTEP(n)->DOEPCTL = (USB_OTG_HS_OUTEP(n)->DOEPCTL & ~USB_OTG_EPCTL_STALL) | USB_OTG_EPCTL_SD0PID;
    }
}
