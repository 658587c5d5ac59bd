// The USB Power Delivery sink's protocol core: CC attachment, capability parsing, Requests,
// PPS keep-alive and the fallback to the Type-C current after repeated hard resets. Every
// field the source sends is checked before use; a message that does not fit its header is
// dropped.
#include "power_usb_pd.h"

#include <cstring>

#include <cstdlib>
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_mutex.h"
#include "tavo_semaphore.h"
#include "tavo_timer.h"

// Runs the sink as a chain of events. Interrupts, two timers and API calls put PdMessages on one
// queue, and power_usb_pd_msg_handler takes them off one by one on the service thread, so most
// protocol state is touched there. A CC change picks the line and clears the negotiation, received
// capabilities fill a table, and a request selects an entry and sends it to the source. Accept
// then marks that entry active and PS_RDY reports the new power through the update callback. The
// capability table is shared with callers under cap_mutex, and the transmitter is shared with the
// PHY's interrupt through tx_idle_sem.
#define TAG "UsbPD"

namespace {

constexpr uint32_t pd_queue_length = 16;
constexpr uint32_t pd_cc_poll_ms = 500;
// A PPS source gives up the contract when the sink stays silent too long, so the last request is
// repeated after this time.
constexpr uint32_t pd_pps_keep_alive_ms = 10000;
constexpr uint32_t pd_default_voltage_mv = 5000;
constexpr uint32_t pd_no_source_current_ma = 500;
constexpr uint32_t pd_current_cap_ma = 3000;
// Hard resets are counted since the last CC line change or fallback.
constexpr uint8_t pd_hard_reset_limit = 3;
// Value of the two-bit revision field in the header: 1 is revision 2.0, 2 is revision 3.0.
constexpr uint8_t pd_revision_3_0 = 2;
// The header's object count has three bits. Seven objects and the header take 2 + 7 * 4 = 30
// bytes, which fits POWER_USB_PD_MESSAGE_MAX.
constexpr uint32_t pd_max_objects = 7;

// Message header fields.
constexpr uint16_t pd_header_type(uint16_t h) { return h & 0x1FU; }
// Example for these fields: 0x11A1 is type 1 from a DFP, revision field 2, power role source,
// message id 0, one object, not extended.
constexpr bool pd_header_dfp(uint16_t h) { return (h >> 5) & 1U; }
constexpr uint8_t pd_header_revision(uint16_t h) { return (h >> 6) & 3U; }
constexpr bool pd_header_source(uint16_t h) { return (h >> 8) & 1U; }
constexpr uint8_t pd_header_id(uint16_t h) { return (h >> 9) & 7U; }
constexpr uint32_t pd_header_objects(uint16_t h) { return (h >> 12) & 7U; }
constexpr bool pd_header_extended(uint16_t h) { return (h >> 15) & 1U; }

// Control and data messages number their types separately, so 1 is both GoodCRC and
// Source_Capabilities. The object count tells them apart: zero means control.
enum : uint8_t {
    PdControlGoodCrc = 1,
    PdControlAccept = 3,
    PdControlReject = 4,
    PdControlPsRdy = 6,
    PdControlGetSinkCap = 8,
    PdControlNotSupported = 16,
    PdDataSourceCapabilities = 1,
    PdDataRequest = 2,
    PdDataSinkCapabilities = 4,
};

// Fixed 5 V 3 A and 9 V 3 A, USB communications capable.
constexpr uint32_t pd_sink_pdos[] = {0x0401912CU, 0x0402D12CU};

} // namespace

struct PowerUsbPd {
    TavoMessageQueue* message_queue;
    TavoTimer* cc_poll_timer;
    TavoTimer* pps_keep_alive_timer;
    // Holds one token while the transmitter is idle. A sender takes it and the PHY's interrupt
    // gives it back when the message has gone out or was discarded.
    TavoSemaphore* tx_idle_sem;
    // Guards caps, which the engine writes on its own thread and callers copy from theirs.
    TavoMutex* cap_mutex;
    PowerUsbPdCapability caps;
    // Source position of the entry last requested; it becomes caps.cap_id_current on Accept.
    uint8_t req_cap_id;
    // The last request in mV and mA. The keep-alive repeats it and PS_RDY reports it.
    uint32_t req_voltage;
    uint32_t req_current;
    const PowerUsbPdPhy* phy;
    void* phy_context;
    PowerUsbPdUpdateCallback update;
    void* update_context;
    uint8_t cc_line;
    uint8_t cc_line_level;
    // Last CC pair seen by the interrupt, so that an unchanged reading queues nothing.
    uint8_t cc_irq_last[2];
    // The PHY may still be reading this after transmit returns, so it is written only while the
    // token of tx_idle_sem is held.
    uint8_t tx_buf[POWER_USB_PD_MESSAGE_MAX];
    uint8_t tx_msg_id;
    // Taken from the source's messages in the interrupt and echoed in the headers we send.
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    // Set while a repeated PPS request is under way, so its PS_RDY is not reported as new power.
    bool pps_keep_alive;
    // The engine's own events that found the queue full, run after the next event; guarded by a
    // critical section (the timers post from their own thread).
    uint32_t deferred;
    // Values of the newest deferred request; they mean something only while its bit in deferred is
    // set.
    uint32_t deferred_voltage;
    uint32_t deferred_current;
};

namespace {

// Holds cap_mutex until the end of the scope, early returns included. Copying is deleted because a
// second object would release the mutex again.
class PowerUsbPdCapsLock {
public:
    explicit PowerUsbPdCapsLock(PowerUsbPd* pd) : mutex(pd->cap_mutex) {
        tavo_check(tavo_mutex_acquire(mutex, TavoWaitForever) == TavoStatusOk);
    }
    ~PowerUsbPdCapsLock() { tavo_check(tavo_mutex_release(mutex) == TavoStatusOk); }
    PowerUsbPdCapsLock(const PowerUsbPdCapsLock&) = delete;
    PowerUsbPdCapsLock& operator=(const PowerUsbPdCapsLock&) = delete;

private:
    TavoMutex* mutex;
};

// Maps the pull-up level to the current a source offers without PD. Any other level, no connection
// included, gives the 500 mA default.
uint32_t power_usb_pd_passive_current(uint8_t level) {
    if(level == PdCClineLevel1500ma) return 1500;
    if(level == PdCClineLevel3000ma) return 3000;
    return 500;
}

void power_usb_pd_report(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    if(pd->update) pd->update(voltage_mv, current_ma, pd->update_context);
}

// Event ids run from 0 to 7, so each has its own bit in the 32-bit deferred word.
constexpr uint32_t power_usb_pd_bit(PdEventId event) {
    return 1U << event;
}

// Never waits: the engine runs on the thread that empties this queue, and the interrupt may have
// filled it. A full queue keeps the event (of several requests, the newest) for after the next
// one.
void power_usb_pd_post(PowerUsbPd* pd, const PdMessage& message) {
    if(tavo_message_queue_put(pd->message_queue, &message, 0) == TavoStatusOk) return;
    {
        TavoCriticalGuard guard;
        // One bit per event: the same event deferred twice runs once.
        pd->deferred |= power_usb_pd_bit(message.event);
        if(message.event == PdEventIdRequest) {
            pd->deferred_voltage = message.request_power.voltage_mv;
            pd->deferred_current = message.request_power.current_ma;
        }
    }
    TAVO_LOG_W(TAG, "Queue full, event %u deferred", unsigned(message.event));
}

// Runs on the timer thread, so it only posts; the work is done later on the engine's thread.
void power_usb_pd_on_cc_poll_timer(void* context) {
    PdMessage message{};
    message.event = PdEventIdCCPoll;
    power_usb_pd_post(static_cast<PowerUsbPd*>(context), message);
}

void power_usb_pd_on_keep_alive_timer(void* context) {
    PdMessage message{};
    message.event = PdEventIdPpsKeepAlive;
    power_usb_pd_post(static_cast<PowerUsbPd*>(context), message);
}

// The sink's header: Sink/UFP roles, the partner's revision and our message id.
uint16_t power_usb_pd_header(const PowerUsbPd* pd, uint8_t type, uint32_t objects) {
    // The role bits 5 and 8 stay zero, which means UFP and sink. Example: a Request (2) at
    // revision 2 with id 3 and one object is 0x1682.
    return uint16_t(type | pd->src_rev_id << 6 | pd->tx_msg_id << 9 | objects << 12);
}

// Builds the message in tx_buf, low byte first as PD sends it, and hands it to the PHY. It returns
// once the transfer has been started, not when it has ended.
void power_usb_pd_send(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint32_t count) {
    tavo_check(count <= pd_max_objects);
    // The wait keeps the previous message, or a GoodCRC from the interrupt, from being overwritten
    // or cut off. It has no limit, so a PHY must call power_usb_pd_isr_tx_done for each transmit.
    tavo_check(tavo_semaphore_acquire(pd->tx_idle_sem, TavoWaitForever) == TavoStatusOk);
    const uint16_t header = power_usb_pd_header(pd, type, count);
    pd->tx_buf[0] = uint8_t(header);
    pd->tx_buf[1] = uint8_t(header >> 8);
    for(uint32_t i = 0; i < count; i++) {
        for(uint32_t b = 0; b < 4; b++) pd->tx_buf[2 + i * 4 + b] = uint8_t(objects[i] >> (8 * b));
    }
    pd->phy->transmit(pd->phy_context, pd->tx_buf, 2 + count * 4);
}

// Not_Supported exists from revision 3.0 on; older partners get Reject instead.
void power_usb_pd_send_not_supported(PowerUsbPd* pd) {
    power_usb_pd_send(pd, pd->src_rev_id == pd_revision_3_0 ? PdControlNotSupported : PdControlReject, nullptr, 0);
}

// A current of 0 stands for the full current of the chosen capability, see
// power_usb_pd_on_request.
void power_usb_pd_reset_request(PowerUsbPd* pd) {
    pd->req_voltage = pd_default_voltage_mv;
    pd->req_current = 0;
}

// Applies cc_line and cc_line_level, which the caller must have set, to the PHY and the capability
// table, then reports 5 V at the Type-C current, or 500 mA with no line.
void power_usb_pd_apply_cc_line(PowerUsbPd* pd) {
    uint32_t current = pd_no_source_current_ma;
    if(pd->cc_line) {
        // A new attachment counts messages from 0 and assumes revision 3.0 until the source's
        // first message shows its own.
        pd->tx_msg_id = 0;
        pd->src_rev_id = pd_revision_3_0;
        current = power_usb_pd_passive_current(pd->cc_line_level);
    }
    pd->phy->set_cc_line(pd->phy_context, pd->cc_line);
    {
        PowerUsbPdCapsLock lock(pd);
        pd->caps.cc_line = pd->cc_line;
        pd->caps.passive_mode_current = current;
        // Drops the previous source's entries, so no request can match until new capabilities
        // arrive.
        pd->caps.cap_number = 0;
        pd->caps.cap_id_current = 0;
    }
    // Called with the lock released, so the callback can read the capabilities itself.
    power_usb_pd_report(pd, pd_default_voltage_mv, current);
}

// One line with a source's pull-up, or none (none or both).
void power_usb_pd_pick_line(uint8_t cc1, uint8_t cc2, uint8_t* line, uint8_t* level) {
    if(cc1 && !cc2) {
        *line = 1;
        *level = cc1;
    } else if(cc2 && !cc1) {
        *line = 2;
        *level = cc2;
    } else {
        *line = 0;
        *level = 0;
    }
}

// Clearing the flag too lets the next PS_RDY be reported as a real change.
void power_usb_pd_stop_keep_alive(PowerUsbPd* pd) {
    tavo_timer_stop(pd->pps_keep_alive_timer);
    pd->pps_keep_alive = false;
}

// Brings up the PHY and takes its first CC reading as the initial state. It may run once per
// engine; a second start event stops at the check.
void power_usb_pd_on_start(PowerUsbPd* pd) {
    tavo_check(!pd->started);
    uint8_t cc1 = 0;
    uint8_t cc2 = 0;
    pd->phy->start(pd->phy_context, pd, &cc1, &cc2);
    // The interrupt compares against this pair, so it will not queue the state already handled
    // here.
    pd->cc_irq_last[0] = cc1;
    pd->cc_irq_last[1] = cc2;
    power_usb_pd_pick_line(cc1, cc2, &pd->cc_line, &pd->cc_line_level);
    power_usb_pd_apply_cc_line(pd);
    // Make an attached source start over and send its capabilities.
    if(pd->cc_line) pd->phy->send_hard_reset(pd->phy_context);
    // From now on CC changes are sampled by the poll.
    pd->phy->set_detectors(pd->phy_context, false);
    tavo_check(tavo_timer_start(pd->cc_poll_timer, tavo_ms_to_ticks(pd_cc_poll_ms)) == TavoStatusOk);
    power_usb_pd_reset_request(pd);
    pd->started = true;
}

void power_usb_pd_on_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line = 0;
    uint8_t level = 0;
    power_usb_pd_pick_line(cc1, cc2, &line, &level);
    // A level change on the same line is no new attachment: a PD 3.0 source switches its pull-up
    // in normal operation to say whether the sink may start a message.
    if(line == pd->cc_line) return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    TAVO_LOG_D(TAG, "CC change line:%u level:%u", unsigned(line), unsigned(level));
    // The old source's contract and reset count are cleared before the new line is applied and
    // reported.
    power_usb_pd_stop_keep_alive(pd);
    pd->hrst_count = 0;
    power_usb_pd_reset_request(pd);
    power_usb_pd_apply_cc_line(pd);
}

// Fixed supplies and standard-range PPS, in the source's order; the rest is skipped.
void power_usb_pd_parse_caps(PowerUsbPd* pd, const uint8_t* objects, uint32_t count) {
    // Held for the whole parse, so readers never see a half-filled table.
    PowerUsbPdCapsLock lock(pd);
    uint8_t stored = 0;
    for(uint32_t i = 0; i < count && i < pd_max_objects; i++) {
        uint32_t pdo = 0;
        // The objects start two bytes into the message and may be unaligned, hence the copy.
        memcpy(&pdo, objects + i * 4, 4);
        // This is the next free slot. A skipped object does not advance stored, so the slot is
        // used by the next one that fits.
        PowerPdCapability& cap = pd->caps.cap[stored];
        if((pdo >> 30) == 0) {
            const uint32_t field = pdo & 0x3FFU;
            // Voltage is in 50 mV and current in 10 mA steps: 0x0002D12C gives 180 * 50 = 9000 mV
            // and 300 * 10 = 3000 mA. A 5 A offer (500) is cut to 3000 mA.
            cap.voltage_min = cap.voltage_max = ((pdo >> 10) & 0x3FFU) * 50;
            cap.current_max = field > 300 ? pd_current_cap_ma : field * 10;
            cap.is_fixed = true;
        } else if((pdo >> 28) == 0xC) {
            // The top bits 1100 mark a standard-range PPS object, with voltages in 100 mV and
            // current in 50 mA steps. Fields 33, 110 and 60 give 3300 to 11000 mV at 3000 mA.
            const uint32_t field = pdo & 0x7FU;
            cap.voltage_min = ((pdo >> 8) & 0xFFU) * 100;
            cap.voltage_max = ((pdo >> 17) & 0xFFU) * 100;
            cap.current_max = field > 60 ? pd_current_cap_ma : field * 50;
            cap.is_fixed = false;
        } else {
            continue;
        }
        // The id is the position in the source's list, counted from 1 with skipped objects
        // included, because a Request names its object that way. Fixed, battery, PPS gives ids 1
        // and 3.
        cap.pdo_id = uint8_t(i + 1);
        stored++;
    }
    pd->caps.cap_number = stored;
}

// Looks for a fixed supply with exactly this voltage first, then for a PPS range that contains it;
// within each pass the last match wins. A current of 0 matches any entry. The result points into
// caps, so it is valid only while the caller holds the lock.
const PowerPdCapability* power_usb_pd_choose(const PowerUsbPdCapability& caps, uint32_t v, uint32_t i) {
    const PowerPdCapability* chosen = nullptr;
    for(uint8_t n = 0; n < caps.cap_number; n++) {
        const PowerPdCapability& c = caps.cap[n];
        if(c.is_fixed && c.voltage_max == v && c.current_max >= i) chosen = &c;
    }
    if(chosen) return chosen;
    for(uint8_t n = 0; n < caps.cap_number; n++) {
        const PowerPdCapability& c = caps.cap[n];
        if(!c.is_fixed && c.voltage_min <= v && v <= c.voltage_max && c.current_max >= i) chosen = &c;
    }
    return chosen;
}

void power_usb_pd_on_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    PowerPdCapability cap;
    {
        PowerUsbPdCapsLock lock(pd);
        const PowerPdCapability* chosen = power_usb_pd_choose(pd->caps, voltage, current);
        // With no match nothing is sent and the present contract stays as it is.
        if(!chosen) return;
        // Copied so that the lock is not held while power_usb_pd_send waits for the transmitter.
        cap = *chosen;
    }
    // Stored below as a real number, so a keep-alive repeats the same current and PS_RDY reports
    // it.
    if(current == 0) current = cap.current_max;
    pd->req_voltage = voltage;
    pd->req_current = current;
    pd->req_cap_id = cap.pdo_id;
    // Object position in the top bits, then the flags for USB communications capable (25) and no
    // USB suspend (24).
    const uint32_t position = uint32_t(cap.pdo_id) << 28 | 1U << 25 | 1U << 24;
    uint32_t rdo = 0;
    if(cap.is_fixed) {
        TAVO_LOG_D(TAG, "Request fixed cap %u", unsigned(cap.pdo_id));
        power_usb_pd_stop_keep_alive(pd);
        // Operating and maximum current are equal, in 10 mA steps. Entry 2 at 3000 mA gives 300 in
        // both fields: 0x2304B12C.
        rdo = position | (current / 10) << 10 | (current / 10);
    } else {
        TAVO_LOG_D(TAG, "Request PPS cap %u", unsigned(cap.pdo_id));
        // PPS takes the voltage in 20 mV and the current in 50 mA steps, rounded down: 7000 mV and
        // 2000 mA become 350 and 40.
        rdo = position | ((voltage / 20) & 0xFFFU) << 9 | ((current / 50) & 0x7FU);
        // The timer fires once, so each PPS request has to start it for the next repeat.
        tavo_check(tavo_timer_start(pd->pps_keep_alive_timer, tavo_ms_to_ticks(pd_pps_keep_alive_ms)) ==
                   TavoStatusOk);
    }
    power_usb_pd_send(pd, PdDataRequest, &rdo, 1);
}

void power_usb_pd_on_control(PowerUsbPd* pd, uint8_t type) {
    switch(type) {
    case PdControlGoodCrc:
        // The source has confirmed our last message, so the next one gets a new id; three bits
        // wrap from 7 to 0.
        pd->tx_msg_id = (pd->tx_msg_id + 1) % 8;
        break;
    case PdControlAccept: {
        PowerUsbPdCapsLock lock(pd);
        // Accept only promises the change. The supply has settled at PS_RDY, and the power is
        // reported there.
        pd->caps.cap_id_current = pd->req_cap_id;
        break;
    }
    case PdControlPsRdy:
        // A keep-alive asked for the values already in force, so there is nothing new to report.
        if(pd->pps_keep_alive) {
            pd->pps_keep_alive = false;
        } else {
            power_usb_pd_report(pd, pd->req_voltage, pd->req_current);
        }
        break;
    case PdControlGetSinkCap:
        power_usb_pd_send(pd, PdDataSinkCapabilities, pd_sink_pdos, 2);
        break;
    default:
        power_usb_pd_send_not_supported(pd);
        TAVO_LOG_W(TAG, "Unsupported control msg %u", unsigned(type));
        break;
    }
}

void power_usb_pd_on_rx(PowerUsbPd* pd, const PdMessage& message) {
    // Drops a message that was still queued when the source was detached.
    if(!pd->cc_line) return;
    if(message.rx_done.ord_set_type != PdOrderedSetSop) {
        TAVO_LOG_W(TAG, "Unknown Ordered Set type %u", unsigned(message.rx_done.ord_set_type));
        return;
    }
    const uint32_t size = message.rx_done.size;
    if(size < 2 || size > POWER_USB_PD_MESSAGE_MAX) return;
    const uint16_t header = uint16_t(message.rx_done.data[0] | message.rx_done.data[1] << 8);
    // A sink's partner sends as source and DFP; other headers are ignored without an answer.
    if(!pd_header_source(header) || !pd_header_dfp(header)) return;
    const uint8_t type = uint8_t(pd_header_type(header));
    const uint32_t objects = pd_header_objects(header);
    // Checked before the object count, as an extended message carries its own header and data
    // after this one.
    if(pd_header_extended(header)) {
        power_usb_pd_send_not_supported(pd);
        TAVO_LOG_W(TAG, "Unsupported ext msg %u", unsigned(type));
        return;
    }
    if(2 + objects * 4 > size) return;  // shorter than its header claims
    if(objects == 0) return power_usb_pd_on_control(pd, type);
    if(type == PdDataSourceCapabilities) {
        power_usb_pd_parse_caps(pd, message.rx_done.data + 2, objects);
        // Asks for 5 V at full current first, as a contract must exist before anything else. The
        // request goes through the queue like a caller's. Reading cap_number needs no lock here,
        // since caps is written only on this thread.
        if(pd->caps.cap_number) power_usb_pd_request_power(pd, pd_default_voltage_mv, 0);
        return;
    }
    power_usb_pd_send_not_supported(pd);
    TAVO_LOG_W(TAG, "Unsupported data msg %u", unsigned(type));
}

// Gives up on PD for this attachment. The receiver stays off until a CC line change leads to
// set_cc_line again, and with the table empty, requests match nothing.
void power_usb_pd_fallback(PowerUsbPd* pd) {
    pd->phy->passive(pd->phy_context);
    const uint32_t current = power_usb_pd_passive_current(pd->cc_line_level);
    {
        PowerUsbPdCapsLock lock(pd);
        pd->caps.passive_mode_current = current;
        pd->caps.cap_number = 0;
        pd->caps.cap_id_current = 0;
    }
    power_usb_pd_report(pd, pd_default_voltage_mv, current);
}

// A hard reset ends the contract and returns the supply to 5 V. The capability entries are kept
// and only the active one is cleared.
void power_usb_pd_on_hard_reset(PowerUsbPd* pd) {
    power_usb_pd_reset_request(pd);
    power_usb_pd_stop_keep_alive(pd);
    {
        PowerUsbPdCapsLock lock(pd);
        pd->caps.cap_id_current = 0;
    }
    TAVO_LOG_W(TAG, "HRST");
    // The first two resets wait for the source to negotiate again; the third falls back and starts
    // the count anew.
    if(++pd->hrst_count >= pd_hard_reset_limit) {
        pd->hrst_count = 0;
        power_usb_pd_fallback(pd);
        TAVO_LOG_W(TAG, "Fallback to passive mode");
    }
}

} // namespace

// Creates the engine in its detached state: calloc leaves no line, no callback and no
// capabilities. Timers and PHY stay idle until the start event is handled. The queue goes back to
// the caller, whose loop must feed it to power_usb_pd_msg_handler.
PowerUsbPd* power_usb_pd_alloc_with_phy(TavoMessageQueue** queue, const PowerUsbPdPhy* phy, void* phy_context) {
    tavo_check(queue && phy);
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(calloc(1, sizeof(PowerUsbPd)));
    pd->message_queue = tavo_message_queue_alloc(pd_queue_length, sizeof(PdMessage));
    pd->cc_poll_timer = tavo_timer_alloc(power_usb_pd_on_cc_poll_timer, TavoTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = tavo_timer_alloc(power_usb_pd_on_keep_alive_timer, TavoTimerTypeOnce, pd);
    // At most one token, present from the start: the transmitter is idle.
    pd->tx_idle_sem = tavo_semaphore_alloc(1, 1);
    pd->cap_mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    pd->phy = phy;
    pd->phy_context = phy_context;
    pd->src_rev_id = pd_revision_3_0;
    pd->caps.passive_mode_current = pd_no_source_current_ma;
    power_usb_pd_reset_request(pd);
    *queue = pd->message_queue;
    return pd;
}

// The callback runs on the engine's thread. Set it before the start, which already reports the
// first CC state.
void power_usb_pd_set_update_callback(PowerUsbPd* pd, PowerUsbPdUpdateCallback callback, void* context) {
    tavo_check(pd);
    pd->update = callback;
    pd->update_context = context;
}

// Only queues the event; the PHY is set up when the service thread handles it.
void power_usb_pd_start(PowerUsbPd* pd) {
    tavo_check(pd);
    PdMessage message{};
    message.event = PdEventIdStart;
    power_usb_pd_post(pd, message);
}

// Returns before anything is sent. A current of 0 asks for all the chosen entry offers, and a
// request that no entry satisfies ends without a callback.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    tavo_check(pd);
    PdMessage message{};
    message.event = PdEventIdRequest;
    message.request_power.voltage_mv = voltage_mv;
    message.request_power.current_ma = current_ma;
    power_usb_pd_post(pd, message);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    tavo_check(pd && caps);
    PowerUsbPdCapsLock lock(pd);
    *caps = pd->caps;
}

namespace {

// Kept apart from power_usb_pd_handle so that deferred events use the same dispatch without
// running the deferred list again from inside it.
void power_usb_pd_handle_one(PowerUsbPd* pd, const PdMessage* message) {
    switch(message->event) {
    case PdEventIdStart:
        power_usb_pd_on_start(pd);
        break;
    case PdEventIdCCState:
        power_usb_pd_on_cc_state(pd, message->cc_state.cc1, message->cc_state.cc2);
        break;
    case PdEventIdCCPoll:
        // With the detectors on, the PHY's interrupt reports the CC state and turns them off
        // again, so each poll brings at most one reading.
        pd->phy->set_detectors(pd->phy_context, true);
        break;
    case PdEventIdRxDone:
        power_usb_pd_on_rx(pd, *message);
        break;
    case PdEventIdRxError:
        TAVO_LOG_W(TAG, "Rx error");
        break;
    case PdEventIdHrst:
        power_usb_pd_on_hard_reset(pd);
        break;
    case PdEventIdRequest:
        power_usb_pd_on_request(pd, message->request_power.voltage_mv, message->request_power.current_ma);
        break;
    case PdEventIdPpsKeepAlive:
        // Set before the request so that the PS_RDY answering it is recognised as a repeat.
        pd->pps_keep_alive = true;
        power_usb_pd_on_request(pd, pd->req_voltage, pd->req_current);
        break;
    default:
        tavo_crash("Unknown PD event");
    }
}

// In the order they would have been queued by the engine's own steps.
void power_usb_pd_run_deferred(PowerUsbPd* pd) {
    static constexpr PdEventId order[] = {PdEventIdStart, PdEventIdRequest, PdEventIdPpsKeepAlive, PdEventIdCCPoll};
    PdMessage message{};
    uint32_t deferred = 0;
    {
        // Taking the bits and values and clearing them is one step. An event deferred by a timer
        // or by a handler below sets a fresh bit and runs after the next message.
        TavoCriticalGuard guard;
        deferred = pd->deferred;
        pd->deferred = 0;
        message.request_power.voltage_mv = pd->deferred_voltage;
        message.request_power.current_ma = pd->deferred_current;
    }
    for(PdEventId event : order) {
        if(!(deferred & power_usb_pd_bit(event))) continue;
        message.event = event;
        power_usb_pd_handle_one(pd, &message);
    }
}

} // namespace

void power_usb_pd_handle(PowerUsbPd* pd, const PdMessage* message) {
    power_usb_pd_handle_one(pd, message);
    power_usb_pd_run_deferred(pd);
}

// Takes one message per call without waiting; an empty queue is no error.
void power_usb_pd_msg_handler(void* object, void* context) {
    PowerUsbPd* pd = static_cast<PowerUsbPd*>(context);
    PdMessage message;
    if(tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0) != TavoStatusOk) return;
    power_usb_pd_handle(pd, &message);
}

void power_usb_pd_isr_cc_event(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    if(cc1 == pd->cc_irq_last[0] && cc2 == pd->cc_irq_last[1]) return;
    pd->cc_irq_last[0] = cc1;
    pd->cc_irq_last[1] = cc2;
    PdMessage message{};
    message.event = PdEventIdCCState;
    message.cc_state.cc1 = cc1;
    message.cc_state.cc2 = cc2;
    tavo_message_queue_put(pd->message_queue, &message, 0);
}

// Queues a copy of the message and then decides on the GoodCRC. With a true result, goodcrc holds
// the two header bytes to send.
bool power_usb_pd_isr_rx(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data, uint32_t size, uint8_t* goodcrc) {
    PdMessage message{};
    message.event = PdEventIdRxDone;
    message.rx_done.ord_set_type = ord_set;
    message.rx_done.size = uint8_t(size > POWER_USB_PD_MESSAGE_MAX ? POWER_USB_PD_MESSAGE_MAX : size);
    memcpy(message.rx_done.data, data, message.rx_done.size);
    // A message that cannot be queued gets no GoodCRC, so the source takes it as lost and can send
    // it again.
    if(tavo_message_queue_put(pd->message_queue, &message, 0) != TavoStatusOk) return false;
    if(ord_set != PdOrderedSetSop || size < 2) return false;
    const uint16_t header = uint16_t(data[0] | data[1] << 8);
    if(!pd_header_source(header) || !pd_header_dfp(header)) return false;
    const uint16_t type = pd_header_type(header);
    // GoodCRC itself, type 1 without objects, must not be answered, or both sides would confirm
    // confirmations without end.
    const bool needs = pd_header_objects(header) == 0 ? (type >= 2 && type <= 24)
                                                      : ((type >= 1 && type <= 12) || type == 15);
    if(!needs) return false;
    pd->src_rev_id = pd_header_revision(header);
    // The reply repeats the id of the message it confirms. Header 0x17A1, with id 3 and revision
    // 2, gives 0x0681, sent as 0x81, 0x06.
    const uint16_t reply = uint16_t(PdControlGoodCrc | pd->src_rev_id << 6 | pd_header_id(header) << 9);
    goodcrc[0] = uint8_t(reply);
    goodcrc[1] = uint8_t(reply >> 8);
    return true;
}

void power_usb_pd_isr_rx_error(PowerUsbPd* pd) {
    PdMessage message{};
    message.event = PdEventIdRxError;
    tavo_message_queue_put(pd->message_queue, &message, 0);
}

void power_usb_pd_isr_hard_reset(PowerUsbPd* pd) {
    PdMessage message{};
    message.event = PdEventIdHrst;
    tavo_message_queue_put(pd->message_queue, &message, 0);
}

// An interrupt cannot wait, so a busy transmitter means false and the caller leaves out its reply.
bool power_usb_pd_isr_tx_take(PowerUsbPd* pd) {
    return tavo_semaphore_acquire(pd->tx_idle_sem, 0) == TavoStatusOk;
}

// Must follow each started message, sent or discarded, as power_usb_pd_send waits for this token.
void power_usb_pd_isr_tx_done(PowerUsbPd* pd) {
    tavo_semaphore_release(pd->tx_idle_sem);
}
