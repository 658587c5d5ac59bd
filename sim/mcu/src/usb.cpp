// The USB OTG_HS controller in device mode, slave (FIFO) mode only. The host end of the cable
// (usb.hpp) makes transactions one packet at a time; the controller answers them from its
// endpoint registers and FIFOs as the reference manual's programming model describes:
// received packets and their completion marks queue in the receive FIFO (GRXSTSP, DFIFO
// reads), IN packets go out of the endpoint's transmit FIFO once XFRSIZ/PKTCNT are set and the
// endpoint is enabled. Inert while its clock is off or its reset held.
#include <deque>
#include <string>

#include "k31_usb.h"
#include "models.hpp"
#include "sim/mcu/usb.hpp"

namespace sim::mcu {
namespace {

// Reset value of GRXFSIZ: 512 words, half of the shared RAM, counted from word 0.
constexpr uint32_t kRxFifoWordsDefault = 0x200;
// A txfsiz register packs two 16-bit fields: the start word in the low half and the depth in words
// above this position.
constexpr uint32_t kTxFifoDepthPos = 16;
constexpr uint32_t kFifoRamWords = 1024;  // the 4 KB of RAM the core's FIFOs share

// A FIFO's words in that RAM: [start, end).
struct FifoSpan {
    uint32_t start, end;
    // The ends are exclusive, so neighbours such as [0, 512) and [512, 768) do not meet.
    bool meets(const FifoSpan& o) const { return start < o.end && o.start < end; }
};

// One packet or one completion mark. status is the word the firmware gets from GRXSTSP; data is
// empty for a mark.
struct RxEntry {
    uint32_t status;
    std::vector<uint8_t> data;
};

// Both directions of one endpoint number. tx counts bytes while the FIFO depth counts words, so
// comparisons round the byte count up to whole words.
struct Endpoint {
    USB_OTG_INEndpointTypeDef in;
    USB_OTG_OUTEndpointTypeDef out;
    Reg32 txfsiz;
    Reg32 fifo;
    std::vector<uint8_t> tx;  // bytes written to the transmit FIFO
    uint32_t out_received = 0;
};

// Two sides share this state: the firmware through the register hooks the constructor installs,
// and the host through the usb_* functions. raw() hands out a plain reference, so an assignment
// through it runs no hook; code that changes interrupt state that way has to call update_irq
// itself.
struct UsbModel {
    USB_OTG_GlobalTypeDef global;
    USB_OTG_DeviceTypeDef device;
    Endpoint ep[USB_OTG_ENDPOINTS];
    std::deque<RxEntry> rx;
    std::vector<uint8_t> rx_popped;  // the data of the entry popped last, read word by word
    size_t rx_read = 0;
    // The host's end of the cable. Controller resets leave it alone, since they do not unplug
    // anything.
    bool attached = false;
    bool high_speed = true;
    // The connection state at the last check_connection, kept to detect the moment it is lost.
    bool was_connected = false;
    // SET_ADDRESS: the new address is written before the status stage, which still goes to
    // the old one; it takes effect once that stage's IN packet is through.
    uint8_t active_address = 0;
    uint8_t pending_address = 0;
    std::function<void()> listener;
    // Limits the queue to one pending notification, however many registers change before it runs.
    bool notify_queued = false;

    UsbModel();
    bool clocked();
    void reset();
    void update_irq();
    void notify();
    void push_rx(unsigned epnum, uint32_t pktsts, const uint8_t* data, size_t size);
    uint32_t mps(unsigned n, bool in);
    void install_endpoint(unsigned n);
    void check_connection();
    FifoSpan tx_span(unsigned n);
    bool tx_in_use(unsigned n);
    bool fifo_clashes(int n);
};

// Built on first use and never destroyed, so register pointers handed out stay valid. The
// constructor must not reach model() itself, directly or through usb_device_connected: re-entering
// the initialisation of a static is undefined behaviour.
UsbModel& model() {
    static UsbModel* m = new UsbModel;
    return *m;
}

// The reset register uses the same bit position as the enable register, hence one mask for both
// tests.
bool UsbModel::clocked() {
    return (RCC->AHB2ENR1.raw() & RCC_AHB2ENR1_OTGEN) && !(RCC->AHB2RSTR1.raw() & RCC_AHB2ENR1_OTGEN);
}

// Maximum packet size in bytes. Endpoint 0 stores a two-bit code (0 gives 64, 3 gives 8); the
// other endpoints store the size itself.
uint32_t UsbModel::mps(unsigned n, bool in) {
    uint32_t ctl = in ? ep[n].in.DIEPCTL.raw() : ep[n].out.DOEPCTL.raw();
    if (n == 0) {
        static constexpr uint32_t ep0_sizes[4] = {64, 32, 16, 8};
        return ep0_sizes[ctl & 3];
    }
    return ctl & USB_OTG_EPCTL_MPSIZ;
}

// Runs at construction, on the RCC reset and on a core soft reset. It also drops queued packets
// and transmit data. The cable state and the listener survive, as they belong to the host side.
void UsbModel::reset() {
    global.GINTSTS.raw() = 0x04000020;  // PTXFE, NPTXFE
    global.GINTMSK.raw() = 0;
    global.GAHBCFG.raw() = 0;
    global.GRSTCTL.raw() = USB_OTG_GRSTCTL_AHBIDL;
    global.GRXFSIZ.raw() = kRxFifoWordsDefault;
    global.CID.raw() = 0x00005000;
    device.DCFG.raw() = 0x08200000;
    active_address = pending_address = 0;
    // Soft disconnect is set, so usb_device_connected stays false until the firmware clears the
    // bit.
    device.DCTL.raw() = USB_OTG_DCTL_SDIS;
    device.DSTS.raw() = 0x00000010;
    device.DAINT.raw() = 0;
    for (auto& e : ep) {
        e.in.DIEPCTL.raw() = 0;
        e.in.DIEPINT.raw() = 0x80;
        e.in.DIEPTSIZ.raw() = 0;
        e.out.DOEPCTL.raw() = 0;
        e.out.DOEPINT.raw() = 0;
        e.out.DOEPTSIZ.raw() = 0;
        e.tx.clear();
    }
    rx.clear();
    rx_popped.clear();
}

// Tells the host side that something it may be waiting on has changed. The call is scheduled
// rather than made here because register hooks use it: the new register value is stored only once
// the hook has returned. Without a listener nothing is queued, and check_connection does not run
// either.
void UsbModel::notify() {
    if (!listener || notify_queued) return;
    notify_queued = true;
    sim::schedule_in(0, [this] {
        // Cleared before the listener runs, so a change the listener itself causes queues a fresh
        // notification.
        notify_queued = false;
        check_connection();
        if (listener) listener();
    });
}

// Flags a suspend when the device drops off while the cable is still in, for instance after a soft
// disconnect. Pulling the cable is reported by usb_host_attach through GOTGINT instead.
void UsbModel::check_connection() {
    bool now = usb_device_connected();
    if (was_connected && !now && attached) {
        global.GINTSTS.raw() |= USB_OTG_GINTSTS_USBSUSP;
    }
    was_connected = now;
}

// Recomputes the interrupt tree from the bottom up: endpoint flags and masks give DAINT, DAINT and
// its mask give the summary bits of GINTSTS, and those with GINTMSK and the global enable decide
// the interrupt. It reads stored register values, so a hook that changes one of its inputs must
// schedule it rather than call it.
void UsbModel::update_irq() {
    uint32_t daint = 0;
    for (unsigned n = 0; n < USB_OTG_ENDPOINTS; n++) {
        // TXFE follows the transmit FIFO; it interrupts through DIEPEMPMSK only.
        uint32_t& in_int = ep[n].in.DIEPINT.raw();
        in_int = ep[n].tx.empty() ? (in_int | USB_OTG_DIEPINT_TXFE) : (in_int & ~USB_OTG_DIEPINT_TXFE);
        if (in_int & device.DIEPMSK.raw() & 0x7F) daint |= 1u << n;
        if ((in_int & USB_OTG_DIEPINT_TXFE) && (device.DIEPEMPMSK.raw() & (1u << n))) daint |= 1u << n;
        // IN endpoints take the low half of DAINT and OUT endpoints the high half: OUT endpoint 1
        // is bit 17.
        if (ep[n].out.DOEPINT.raw() & device.DOEPMSK.raw() & 0x7F) daint |= 1u << (16 + n);
    }
    device.DAINT.raw() = daint;
    uint32_t& sts = global.GINTSTS.raw();
    // These bits mirror current state and are rebuilt at each pass. Event bits such as USBRST stay
    // as they are until the firmware clears them.
    sts &= ~(USB_OTG_GINTSTS_RXFLVL | USB_OTG_GINTSTS_IEPINT | USB_OTG_GINTSTS_OEPINT);
    if (!rx.empty()) sts |= USB_OTG_GINTSTS_RXFLVL;
    if (daint & device.DAINTMSK.raw() & 0xFFFF) sts |= USB_OTG_GINTSTS_IEPINT;
    if (daint & device.DAINTMSK.raw() & 0xFFFF0000) sts |= USB_OTG_GINTSTS_OEPINT;
    if (global.GOTGINT.raw()) sts |= USB_OTG_GINTSTS_OTGINT;
    else sts &= ~USB_OTG_GINTSTS_OTGINT;
    if ((global.GAHBCFG.raw() & USB_OTG_GAHBCFG_GINT) && (sts & global.GINTMSK.raw())) sim::raise_irq(OTG_HS_IRQn);
}

// Queues one entry with the endpoint, byte count and packet status packed as GRXSTSP presents
// them. A null data pointer is fine with size 0, which is how the completion marks are queued.
void UsbModel::push_rx(unsigned epnum, uint32_t pktsts, const uint8_t* data, size_t size) {
    uint32_t status = epnum | (uint32_t(size) << USB_OTG_GRXSTSP_BCNT_Pos) | (pktsts << USB_OTG_GRXSTSP_PKTSTS_Pos);
    rx.push_back({status, std::vector<uint8_t>(data, data + size)});
    // The check follows the push because only the entry just queued is damaged. Inverting the
    // bytes (0x12 becomes 0xED) keeps the length right and the damage repeatable.
    if (fifo_clashes(-1)) {
        for (uint8_t& b : rx.back().data) b ^= 0xFF;
    }
}

// Example: a register value of 0x01000200 starts at word 512 with a depth of 256, giving [512,
// 768).
FifoSpan UsbModel::tx_span(unsigned n) {
    uint32_t v = ep[n].txfsiz.raw();
    uint32_t start = v & 0xFFFF;
    return {start, start + ((v >> kTxFifoDepthPos) & 0xFFFF)};
}

// Endpoint 0's FIFO always, the others' while their endpoint is active.
bool UsbModel::tx_in_use(unsigned n) {
    return n == 0 || (ep[n].in.DIEPCTL.raw() & USB_OTG_EPCTL_USBAEP);
}

// A FIFO (n: an IN endpoint's, -1: the receive FIFO) that shares RAM with another in use, or
// runs past the RAM, has its words overwritten: what it holds is corrupted.
bool UsbModel::fifo_clashes(int n) {
    // The receive FIFO has no start register; it begins at word 0 and GRXFSIZ is its depth.
    FifoSpan rx_span{0, global.GRXFSIZ.raw() & 0xFFFF};
    FifoSpan mine = n < 0 ? rx_span : tx_span(unsigned(n));
    std::string name = n < 0 ? "the receive FIFO" : "transmit FIFO " + std::to_string(n);
    // The end is exclusive, so a FIFO ending exactly at word 1024 still fits.
    if (mine.end > kFifoRamWords) {
        diagnose_once("OTG_HS: " + name + " ends past the 4 KB FIFO RAM: its data corrupted");
        return true;
    }
    // Index -1 stands for the receive FIFO here too, so a transmit FIFO is compared with it first.
    // Transmit FIFOs not in use may overlap without effect.
    for (int other = -1; other < int(USB_OTG_ENDPOINTS); other++) {
        if (other == n || (other >= 0 && !tx_in_use(unsigned(other)))) continue;
        FifoSpan span = other < 0 ? rx_span : tx_span(unsigned(other));
        if (!mine.meets(span)) continue;
        std::string other_name = other < 0 ? "the receive FIFO" : "transmit FIFO " + std::to_string(other);
        diagnose_once("OTG_HS: " + name + " overlaps " + other_name + " (GRXFSIZ, DIEPTXFx): its data corrupted");
        return true;
    }
    return false;
}

// Installs the firmware-side behaviour of one endpoint's registers. The hooks outlive this call,
// so they capture n and the shared lambdas by value; a reference to either would dangle.
void UsbModel::install_endpoint(unsigned n) {
    Endpoint& e = ep[n];
    auto ctl_write = [this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        // NAKSTS and EPENA are carried over from the old value because the firmware changes them
        // only through command bits, which are not stored themselves. Writing EPENA with CNAK to
        // an idle, NAKing endpoint therefore leaves EPENA set and NAKSTS clear. Where opposite
        // commands come together, the later line wins: SNAK over CNAK, EPDIS over EPENA.
        uint32_t value = (old & (USB_OTG_EPCTL_NAKSTS | USB_OTG_EPCTL_EPENA)) | (written & ~(USB_OTG_EPCTL_NAKSTS |
            USB_OTG_EPCTL_CNAK | USB_OTG_EPCTL_SNAK | USB_OTG_EPCTL_SD0PID | USB_OTG_EPCTL_EPDIS | USB_OTG_EPCTL_EPENA));
        if (written & USB_OTG_EPCTL_CNAK) value &= ~USB_OTG_EPCTL_NAKSTS;
        if (written & USB_OTG_EPCTL_SNAK) value |= USB_OTG_EPCTL_NAKSTS;
        if (written & USB_OTG_EPCTL_EPENA) value |= USB_OTG_EPCTL_EPENA;
        if (written & USB_OTG_EPCTL_EPDIS) value &= ~USB_OTG_EPCTL_EPENA;
        // An endpoint armed here may now accept a transaction the host was refused earlier.
        notify();
        return value;
    };
    e.in.DIEPCTL.on_write([this, n, ctl_write](uint32_t old, uint32_t written) {
        uint32_t value = ctl_write(old, written);
        // Only an endpoint that was enabled reports the disable as done.
        if ((written & USB_OTG_EPCTL_EPDIS) && (old & USB_OTG_EPCTL_EPENA)) {
            ep[n].in.DIEPINT.raw() |= USB_OTG_EPINT_EPDISD;
            update_irq();
        }
        return value;
    });
    e.out.DOEPCTL.on_write([this, n, ctl_write](uint32_t old, uint32_t written) {
        uint32_t value = ctl_write(old, written);
        if (written & USB_OTG_EPCTL_EPENA) ep[n].out_received = 0;
        if ((written & USB_OTG_EPCTL_EPDIS) && (old & USB_OTG_EPCTL_EPENA)) {
            ep[n].out.DOEPINT.raw() |= USB_OTG_EPINT_EPDISD;
            update_irq();
        }
        return value;
    });
    auto int_write = [this](uint32_t old, uint32_t written) {
        // Writing 1 clears a flag: old 0x09 with 0x01 written leaves 0x08.
        uint32_t value = old & ~written;
        // Deferred so that update_irq sees the cleared flags. It sets TXFE again if the transmit
        // FIFO is still empty.
        schedule_in(0, [this] { update_irq(); });
        return value;
    };
    e.in.DIEPINT.on_write(int_write);
    e.out.DOEPINT.on_write(int_write);
    e.in.DTXFSTS.on_read([this, n](uint32_t&) {
        uint32_t depth = (ep[n].txfsiz.raw() >> kTxFifoDepthPos) & 0xFFFF;
        // Partly filled words count as whole: 5 bytes use 2 words, so a depth of 256 reports 254
        // free.
        uint32_t used = uint32_t((ep[n].tx.size() + 3) / 4);
        // The firmware can shrink the depth below what is queued; without this test the unsigned
        // difference would wrap to a huge number.
        return used >= depth ? 0u : depth - used;
    });
    e.fifo.on_write([this, n](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        uint32_t depth = (ep[n].txfsiz.raw() >> kTxFifoDepthPos) & 0xFFFF;
        if ((ep[n].tx.size() + 3) / 4 >= depth) return old;  // a full FIFO drops the word
        // Lowest byte first: 0x44332211 queues 11 22 33 44. A word adds four bytes even when the
        // packet ends inside it; usb_in discards the padding.
        for (int i = 0; i < 4; i++) ep[n].tx.push_back(uint8_t(written >> (8 * i)));
        notify();
        return old;
    });
    e.fifo.on_read([this](uint32_t&) {
        uint32_t word = 0;
        // Reads continue through the entry popped last, whichever endpoint's FIFO address is used.
        // A 6-byte packet takes two reads, the second with its upper two bytes zero; reads past
        // the end give 0.
        for (int i = 0; i < 4 && rx_read < rx_popped.size(); i++) word |= uint32_t(rx_popped[rx_read++]) << (8 * i);
        return word;
    });
}

UsbModel::UsbModel() {
    reset();
    rcc_watch_reset(RCC->AHB2RSTR1, RCC_AHB2ENR1_OTGEN, [this] {
        reset();
        notify();
    });
    global.GRSTCTL.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        if (written & USB_OTG_GRSTCTL_CSRST) {
            reset();
            notify();
        }
        if (written & USB_OTG_GRSTCTL_RXFFLSH) rx.clear();
        if (written & USB_OTG_GRSTCTL_TXFFLSH) {
            uint32_t num = (written & USB_OTG_GRSTCTL_TXFNUM) >> USB_OTG_GRSTCTL_TXFNUM_Pos;
            // A FIFO number of 0x10 selects all transmit FIFOs.
            for (unsigned n = 0; n < USB_OTG_ENDPOINTS; n++) {
                if (num == 0x10 || num == n) ep[n].tx.clear();
            }
        }
        return USB_OTG_GRSTCTL_AHBIDL;  // every reset and flush is done at once
    });
    global.GINTSTS.on_write([this](uint32_t old, uint32_t written) {
        // Write-1-to-clear, except for the four summary bits: those go away only when their cause
        // does, such as an emptied receive queue.
        uint32_t value = old & ~(written & ~(USB_OTG_GINTSTS_RXFLVL | USB_OTG_GINTSTS_IEPINT |
                                             USB_OTG_GINTSTS_OEPINT | USB_OTG_GINTSTS_OTGINT));
        schedule_in(0, [this] { update_irq(); });
        return value;
    });
    global.GOTGINT.on_write([this](uint32_t old, uint32_t written) {
        schedule_in(0, [this] { update_irq(); });
        return old & ~written;
    });
    // Deferred because update_irq must see the new mask; unmasking a flag that is already set then
    // raises the interrupt.
    auto irq_write = [this](uint32_t, uint32_t written) {
        schedule_in(0, [this] { update_irq(); });
        return written;
    };
    global.GINTMSK.on_write(irq_write);
    global.GAHBCFG.on_write(irq_write);
    device.DIEPMSK.on_write(irq_write);
    device.DOEPMSK.on_write(irq_write);
    device.DAINTMSK.on_write(irq_write);
    device.DCFG.on_write([this](uint32_t old, uint32_t written) {
        if (!clocked()) return old;
        // Only recorded here. usb_in makes it the active address after a zero-length IN packet on
        // endpoint 0.
        pending_address = uint8_t((written & USB_OTG_DCFG_DAD) >> USB_OTG_DCFG_DAD_Pos);
        return written;
    });
    // The soft-disconnect bit lives here, so a write can connect or disconnect the device; the
    // notification lets check_connection and the host find out.
    device.DCTL.on_write([this](uint32_t, uint32_t written) {
        notify();
        return written;
    });
    // Reading has side effects: it removes the oldest entry and makes its data the source for FIFO
    // reads. Unread bytes of the previous entry are lost, so the firmware must read a packet's
    // data before popping again. An empty queue reads as 0.
    global.GRXSTSP.on_read([this](uint32_t&) {
        if (rx.empty()) return 0u;
        RxEntry entry = std::move(rx.front());
        rx.pop_front();
        rx_popped = std::move(entry.data);
        rx_read = 0;
        const unsigned n = entry.status & USB_OTG_GRXSTSP_EPNUM;
        const uint32_t pktsts = (entry.status & USB_OTG_GRXSTSP_PKTSTS) >> USB_OTG_GRXSTSP_PKTSTS_Pos;
        // Completion marks raise their endpoint interrupt once popped, as the core does.
        if (pktsts == USB_OTG_PKTSTS_SETUP_DONE) ep[n].out.DOEPINT.raw() |= USB_OTG_DOEPINT_STUP;
        if (pktsts == USB_OTG_PKTSTS_OUT_DONE) {
            // The endpoint is disabled when the mark is popped, not when the last packet arrived,
            // so the firmware sees the transfer complete only after it has popped the data queued
            // ahead of the mark.
            ep[n].out.DOEPCTL.raw() &= ~USB_OTG_EPCTL_EPENA;
            ep[n].out.DOEPCTL.raw() |= USB_OTG_EPCTL_NAKSTS;
            ep[n].out.DOEPINT.raw() |= USB_OTG_EPINT_XFRC;
        }
        schedule_in(0, [this] { update_irq(); });
        notify();  // room in the receive FIFO for the host's next packet
        return entry.status;
    });
    // The peeking twin of GRXSTSP: same status word, but the entry stays queued.
    global.GRXSTSR.on_read([this](uint32_t&) { return rx.empty() ? 0u : rx.front().status; });
    for (unsigned n = 0; n < USB_OTG_ENDPOINTS; n++) install_endpoint(n);
}

}  // namespace

void usb_host_attach(bool attached) {
    UsbModel& m = model();
    // Only a real unplug raises the session-end flag; repeating the same state just notifies.
    if (m.attached && !attached) {
        m.global.GOTGINT.raw() |= USB_OTG_GOTGINT_SEDET;
        m.update_irq();
    }
    m.attached = attached;
    m.notify();
}

// Needs the cable in, the controller clocked and out of reset, the PHY enabled and soft disconnect
// cleared.
bool usb_device_connected() {
    UsbModel& m = model();
    return m.attached && m.clocked() && (SYSCFG->OTGHSPHYCR.raw() & SYSCFG_OTGHSPHYCR_EN) &&
           !(m.device.DCTL.raw() & USB_OTG_DCTL_SDIS);
}

// Returns the device to address 0 and drops transfers and queued data, then reports the reset and
// the finished speed detection together. Does nothing while the device is not connected.
void usb_bus_reset(bool host_high_speed) {
    UsbModel& m = model();
    if (!usb_device_connected()) return;
    const bool device_full = (m.device.DCFG.raw() & USB_OTG_DCFG_DSPD) == USB_OTG_DCFG_DSPD_FULL;
    // High speed needs both ends: a host offering it still gets full speed if DCFG selects full.
    m.high_speed = host_high_speed && !device_full;
    m.device.DCFG.raw() &= ~USB_OTG_DCFG_DAD;
    m.active_address = m.pending_address = 0;
    for (auto& e : m.ep) {
        e.in.DIEPCTL.raw() &= ~(USB_OTG_EPCTL_STALL | USB_OTG_EPCTL_EPENA);
        e.out.DOEPCTL.raw() &= ~(USB_OTG_EPCTL_STALL | USB_OTG_EPCTL_EPENA);
        e.tx.clear();
    }
    m.rx.clear();
    const uint32_t speed = m.high_speed ? USB_OTG_DSTS_ENUMSPD_HIGH : USB_OTG_DSTS_ENUMSPD_FULL;
    // Overwrites the whole register, which also ends a suspended state.
    m.device.DSTS.raw() = speed << USB_OTG_DSTS_ENUMSPD_Pos;
    m.global.GINTSTS.raw() |= USB_OTG_GINTSTS_USBRST | USB_OTG_GINTSTS_ENUMDNE;
    m.update_irq();
}

bool usb_bus_high_speed() { return model().high_speed; }

void usb_bus_suspend() {
    UsbModel& m = model();
    if (!usb_device_connected()) return;
    m.device.DSTS.raw() |= USB_OTG_DSTS_SUSPSTS;
    m.global.GINTSTS.raw() |= USB_OTG_GINTSTS_USBSUSP;
    m.update_irq();
}

// A device that is absent or has another address stays silent on the bus, which callers report as
// Timeout.
static bool addressed(UsbModel& m, uint8_t addr) {
    return usb_device_connected() && m.active_address == addr;
}

// Unlike the other transactions, a SETUP to the right address is not refused: stall, NAK state and
// receive FIFO room are not tested. It queues the 8 bytes and then a mark, and the STUP interrupt
// follows only when the firmware pops that mark.
UsbHandshake usb_setup(uint8_t addr, const uint8_t setup[8]) {
    UsbModel& m = model();
    if (!addressed(m, addr)) return UsbHandshake::Timeout;
    Endpoint& e = m.ep[0];
    // A SETUP clears a stall of the control endpoint and cancels what was in progress.
    e.in.DIEPCTL.raw() &= ~(USB_OTG_EPCTL_STALL | USB_OTG_EPCTL_EPENA);
    e.out.DOEPCTL.raw() &= ~USB_OTG_EPCTL_STALL;
    e.tx.clear();
    uint32_t& tsiz = e.out.DOEPTSIZ.raw();
    uint32_t stupcnt = (tsiz & USB_OTG_DOEPTSIZ_STUPCNT) >> USB_OTG_DOEPTSIZ_STUPCNT_Pos;
    // The count of back-to-back SETUP packets stops at 0 instead of wrapping.
    tsiz = (tsiz & ~USB_OTG_DOEPTSIZ_STUPCNT) | (uint32_t(stupcnt ? stupcnt - 1 : 0) << USB_OTG_DOEPTSIZ_STUPCNT_Pos);
    m.push_rx(0, USB_OTG_PKTSTS_SETUP_DATA, setup, 8);
    m.push_rx(0, USB_OTG_PKTSTS_SETUP_DONE, nullptr, 0);
    m.update_irq();
    return UsbHandshake::Ack;
}

// Every refusal comes before the first state change, so a host that gets Nak can send the same
// packet again.
UsbHandshake usb_out(uint8_t addr, uint8_t ep, const uint8_t* data, size_t size) {
    UsbModel& m = model();
    if (!addressed(m, addr) || ep >= USB_OTG_ENDPOINTS) return UsbHandshake::Timeout;
    Endpoint& e = m.ep[ep];
    uint32_t ctl = e.out.DOEPCTL.raw();
    if (ctl & USB_OTG_EPCTL_STALL) return UsbHandshake::Stall;
    if (!(ctl & USB_OTG_EPCTL_EPENA) || (ctl & USB_OTG_EPCTL_NAKSTS)) return UsbHandshake::Nak;
    uint32_t& tsiz = e.out.DOEPTSIZ.raw();
    uint32_t pktcnt = (tsiz & USB_OTG_EPTSIZ_PKTCNT) >> USB_OTG_EPTSIZ_PKTCNT_Pos;
    uint32_t xfrsiz = tsiz & USB_OTG_EPTSIZ_XFRSIZ;
    const uint32_t max = m.mps(ep, false);
    // The test against xfrsiz also keeps the subtraction below from wrapping.
    if (pktcnt == 0 || size > max || size > xfrsiz) return UsbHandshake::Nak;
    // Room in the receive FIFO for the packet and its status words.
    size_t queued = 0;
    // An entry costs its data rounded up to words plus one status word.
    for (const auto& entry : m.rx) queued += (entry.data.size() + 3) / 4 + 1;
    // The 2 covers this packet's status word and that of a possible completion mark. With 512
    // words and 512-byte packets in mid-transfer, three fit (129 words each); the fourth would
    // need 387 + 130 = 517 and gets Nak.
    if (queued + (size + 3) / 4 + 2 > (m.global.GRXFSIZ.raw() & 0xFFFF)) return UsbHandshake::Nak;
    pktcnt--;
    xfrsiz -= uint32_t(size);
    tsiz = (tsiz & ~(USB_OTG_EPTSIZ_PKTCNT | USB_OTG_EPTSIZ_XFRSIZ)) | (pktcnt << USB_OTG_EPTSIZ_PKTCNT_Pos) | xfrsiz;
    m.push_rx(ep, USB_OTG_PKTSTS_OUT_DATA, data, size);
    // A short packet, including an empty one, ends the transfer even if more packets were
    // expected.
    if (size < max || pktcnt == 0) {
        m.push_rx(ep, USB_OTG_PKTSTS_OUT_DONE, nullptr, 0);
        e.out.DOEPCTL.raw() |= USB_OTG_EPCTL_NAKSTS;  // no more packets until re-armed
    }
    m.update_irq();
    return UsbHandshake::Ack;
}

// data is emptied first, so it holds bytes only after an Ack; an Ack with no bytes is a
// zero-length packet.
UsbHandshake usb_in(uint8_t addr, uint8_t ep, std::vector<uint8_t>& data) {
    UsbModel& m = model();
    data.clear();
    if (!addressed(m, addr) || ep >= USB_OTG_ENDPOINTS) return UsbHandshake::Timeout;
    Endpoint& e = m.ep[ep];
    uint32_t ctl = e.in.DIEPCTL.raw();
    if (ctl & USB_OTG_EPCTL_STALL) return UsbHandshake::Stall;
    if (!(ctl & USB_OTG_EPCTL_EPENA) || (ctl & USB_OTG_EPCTL_NAKSTS)) return UsbHandshake::Nak;
    uint32_t& tsiz = e.in.DIEPTSIZ.raw();
    uint32_t pktcnt = (tsiz & USB_OTG_EPTSIZ_PKTCNT) >> USB_OTG_EPTSIZ_PKTCNT_Pos;
    uint32_t xfrsiz = tsiz & USB_OTG_EPTSIZ_XFRSIZ;
    if (pktcnt == 0) return UsbHandshake::Nak;
    // With 100 bytes left and a 64-byte maximum, the packets carry 64 and then 36.
    const uint32_t size = std::min(xfrsiz, m.mps(ep, true));
    if (e.tx.size() < size) return UsbHandshake::Nak;  // the FIFO does not hold the packet yet
    data.assign(e.tx.begin(), e.tx.begin() + size);
    // A clashing FIFO damages the copy sent to the host, with its length unchanged.
    if (m.fifo_clashes(ep)) {
        for (uint8_t& b : data) b ^= 0xFF;
    }
    // Whole words leave the FIFO; the padding of a short last packet goes with it.
    size_t consumed = std::min(e.tx.size(), size_t((size + 3) / 4 * 4));
    e.tx.erase(e.tx.begin(), e.tx.begin() + long(consumed));
    pktcnt--;
    xfrsiz -= size;
    tsiz = (tsiz & ~(USB_OTG_EPTSIZ_PKTCNT | USB_OTG_EPTSIZ_XFRSIZ)) | (pktcnt << USB_OTG_EPTSIZ_PKTCNT_Pos) | xfrsiz;
    // Completion depends on the packet count alone, and comes with the last packet rather than
    // when the FIFO was filled.
    if (pktcnt == 0) {
        e.in.DIEPCTL.raw() &= ~USB_OTG_EPCTL_EPENA;
        e.in.DIEPINT.raw() |= USB_OTG_EPINT_XFRC;
    }
    // Any empty IN packet on endpoint 0 does this; with no new address written, both values are
    // equal and nothing changes.
    if (ep == 0 && size == 0) m.active_address = m.pending_address;
    m.update_irq();
    return UsbHandshake::Ack;
}

// Replaces the previous listener; an empty function turns notifications off. It is called from a
// scheduled event, not from inside the register access that caused it.
void usb_set_listener(std::function<void()> on_change) {
    model().listener = std::move(on_change);
}

}  // namespace sim::mcu

USB_OTG_GlobalTypeDef* k31_usb_otg_hs(void) { return &sim::mcu::model().global; }
USB_OTG_DeviceTypeDef* k31_usb_otg_hs_device(void) { return &sim::mcu::model().device; }
// The remainder keeps an out-of-range number inside the endpoint array by wrapping it round.
USB_OTG_INEndpointTypeDef* k31_usb_otg_hs_in(unsigned ep) { return &sim::mcu::model().ep[ep % USB_OTG_ENDPOINTS].in; }
USB_OTG_OUTEndpointTypeDef* k31_usb_otg_hs_out(unsigned ep) { return &sim::mcu::model().ep[ep % USB_OTG_ENDPOINTS].out; }
Reg32* k31_usb_otg_hs_txfsiz(unsigned ep) { return &sim::mcu::model().ep[ep % USB_OTG_ENDPOINTS].txfsiz; }
Reg32* k31_usb_otg_hs_fifo(unsigned ep) { return &sim::mcu::model().ep[ep % USB_OTG_ENDPOINTS].fifo; }
