#include "intercom_i.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_serial.h"
#include "tavo_hal_serial_control.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"
#include "tavo_thread.h"

#define TAG "IntercomSrv"

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE);

namespace {

constexpr uint32_t intercom_baud_rate = 11250000;
constexpr uint32_t intercom_rx_stack = 2048;
constexpr uint32_t intercom_step_timeout_ms = 1000;
constexpr uint32_t intercom_tx_timeout_ms = 1000;
constexpr uint32_t intercom_retry_ms = 500;
constexpr uint32_t intercom_settle_ms = 100;
constexpr uint32_t intercom_pulse_us = 10;
constexpr uint32_t intercom_error_period_ms = 5000;
constexpr uint32_t intercom_initial_sync_warn_ms = 10000;
constexpr uint32_t intercom_stale_quiet_ms = 2;
constexpr uint32_t intercom_stale_max_ms = 100;
/* Against a peer that asks without end: a sync starts over at most this many times. */
constexpr uint32_t intercom_sync_restarts_max = 4;

enum : uint32_t {
    IntercomEventResync = 1,
    IntercomEventTxComplete = 2,
    IntercomEventTxStart = 4,
};

enum : uint32_t {
    IntercomRxFlagFrame = 1,
    IntercomRxFlagSyncBegin = 2,
    IntercomRxFlagSyncEnd = 4,
};

struct IntercomChannelData {
    IntercomRxCallback rx_callback;
    void* callback_context;
};

/* What a handshake step came to; Again: the peer asked for a sync meanwhile. */
enum class IntercomStep { Done, Failed, Again };

/* The error handling's state when something began: its failure is one in the disabled state
 * when the handling was off at any moment since (the coprocessor was in its bootloader). */
struct IntercomHandlingMark {
    uint32_t disables;
    bool off;
};

struct IntercomSyncSequence {
    uint8_t leader;
    uint32_t interval;
    bool repeat_leader;
};

constexpr IntercomSyncSequence intercom_sync_sequences[] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

} // namespace

struct Intercom {
    TavoThread* rx_thread;
    TavoSemaphore* sync_semaphore;
    TavoEventLoop* event_loop;
    TavoSemaphore* tx_semaphore;
    TavoEventLoopTimer* tx_timer;
    TavoHalSerialHandle* serial;
    TavoPubSub* pubsub;
    bool is_initial_sync_done;
    volatile bool error_handling_disabled;
    IntercomChannelData channels[IntercomChannelMax];
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    /* The sync machinery holds the transmitter: before the first sync, and after a failed one. */
    bool sync_holds_tx;
    /* A frame is on its way out (between transmit start and complete or its time-out). */
    volatile bool tx_in_flight;
    /* The peer asked for a re-sync while a sender held the transmitter: reception is stopped,
     * and the sync runs once that frame left. */
    bool resync_pending;
    /* A sync runs: a request from the peer now restarts it instead of queuing another. */
    volatile bool syncing;
    volatile bool resync_requested;
    /* Counts every switch-off of the error handling. */
    volatile uint32_t error_handling_disables;
    IntercomHandlingMark tx_mark;
};

uint16_t intercom_crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        const uint16_t a = static_cast<uint8_t>(data[i] ^ (crc >> 8));
        crc = static_cast<uint16_t>((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    if(frame->data_size > INTERCOM_FRAME_DATA_SIZE) return false;
    return intercom_crc16(reinterpret_cast<const uint8_t*>(frame), frame->data_size + 3U) == frame->check;
}

namespace {

const char* intercom_error_text(IntercomError error) {
    switch(error) {
    case IntercomErrorSync: return "Externally requested sync failed";
    case IntercomErrorFraming: return "Corrupted frame received";
    case IntercomErrorTransmit: return "Other side has died";
    default: return "Unknown error";
    }
}

void intercom_frame_dump(const IntercomFrame* frame) {
    char text[3 * 32 + 8];
    int n = snprintf(text, sizeof text, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel,
                     static_cast<unsigned short>(frame->data_size));
    tavo_log_tx(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
    for(size_t row = 0; row < INTERCOM_FRAME_DATA_SIZE; row += 32) {
        size_t at = 0;
        if(row) at += static_cast<size_t>(snprintf(text, sizeof text, "\r\n"));
        for(size_t i = row; i < std::min<size_t>(row + 32, INTERCOM_FRAME_DATA_SIZE); i++) {
            at += static_cast<size_t>(snprintf(text + at, sizeof text - at, "%02X ", frame->data[i]));
        }
        tavo_log_tx(reinterpret_cast<const uint8_t*>(text), at);
    }
    n = snprintf(text, sizeof text, "\r\ncheck: 0x%04X", static_cast<unsigned>(frame->check));
    tavo_log_tx(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
}

void intercom_publish_error(Intercom* intercom, const char* text) {
    IntercomEvent event = {};
    event.type = IntercomEventTypeError;
    event.message = text;
    tavo_pubsub_publish(intercom->pubsub, &event);
}

IntercomHandlingMark intercom_handling_mark(const Intercom* intercom) {
    return {intercom->error_handling_disables, intercom->error_handling_disabled};
}

bool intercom_handling_lapsed(const Intercom* intercom, IntercomHandlingMark since) {
    return since.off || intercom->error_handling_disabled || intercom->error_handling_disables != since.disables;
}

// With error handling on, a link error ends the link: the thread that met it only reports it
// from then on. Returns (with handling off, or `lapsed`: it was off while the failing work ran)
// after one log line.
void intercom_raise_error(Intercom* intercom, IntercomError error, const IntercomFrame* frame, bool lapsed = false) {
    if(lapsed || intercom->error_handling_disabled) {
        tavo_log_print_format(TavoLogLevelError, TAG, "Intercom error in disabled state: %d", error);
        return;
    }
    if(frame) intercom_frame_dump(frame);
    const char* text = intercom_error_text(error);
    while(true) {
        intercom_publish_error(intercom, text);
        tavo_log_print_format(TavoLogLevelError, TAG, "%s", text);
        tavo_delay_ms(intercom_error_period_ms);
    }
}

void intercom_pin_write(const GpioPin* gpio, bool high) {
    gpio->port->BSRR = high ? gpio->pin : static_cast<uint32_t>(gpio->pin) << 16;
}

void intercom_sync_pulse() {
    intercom_pin_write(&gpio_917_irq, true);
    tavo_hal_gpio_init(&gpio_917_irq, GpioModeOutputOpenDrain, GpioPullNo, GpioSpeedLow);
    intercom_pin_write(&gpio_917_irq, false);
    tavo_delay_us(intercom_pulse_us);
    intercom_pin_write(&gpio_917_irq, true);
    tavo_hal_gpio_init_simple(&gpio_917_irq, GpioModeInput);
}

void intercom_gpio_callback(void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    // The peer began a sync of its own (its reset, its boot): the steps under way no longer
    // match it, so the running sync starts over.
    if(intercom->syncing) {
        intercom->resync_requested = true;
        return;
    }
    tavo_hal_gpio_remove_int_callback(&gpio_917_irq);
    tavo_event_loop_set_custom_event(intercom->event_loop, IntercomEventResync);
}

void intercom_arm_resync_edge(Intercom* intercom) {
    tavo_hal_gpio_remove_int_callback(&gpio_917_irq);
    tavo_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    tavo_hal_gpio_add_int_callback(&gpio_917_irq, intercom_gpio_callback, intercom);
}

bool intercom_sync_step_polls(Intercom* intercom, const IntercomSyncSequence& step) {
    const uint32_t start = tavo_get_tick();
    bool first = true;
    while(tavo_get_tick() - start < intercom_step_timeout_ms && !intercom->resync_requested) {
        if(step.repeat_leader || first) {
            if(tavo_hal_serial_tx(intercom->serial, &step.leader, 1, intercom_step_timeout_ms) != 1) return false;
            if(!tavo_hal_serial_tx_wait_complete(intercom->serial, intercom_step_timeout_ms)) return false;
        }
        first = false;
        if(tavo_hal_serial_rx_available(intercom->serial) && tavo_hal_serial_rx(intercom->serial) == step.leader) {
            return true;
        }
        tavo_delay_ms(step.interval);
    }
    return false;
}

IntercomStep intercom_sync_step(Intercom* intercom, const IntercomSyncSequence& step) {
    if(intercom_sync_step_polls(intercom, step)) return IntercomStep::Done;
    return intercom->resync_requested ? IntercomStep::Again : IntercomStep::Failed;
}

void intercom_rx_handover(Intercom* intercom, uint32_t flag) {
    tavo_thread_flags_set(tavo_thread_get_id(intercom->rx_thread), flag);
    tavo_check(tavo_semaphore_acquire(intercom->sync_semaphore, TavoWaitForever) == TavoStatusOk);
}

// What the peer echoes of a frame it cut may still be arriving: read it away until the line
// has been quiet a while (bounded, against a peer that never stops).
void intercom_discard_stale_input(Intercom* intercom) {
    const uint32_t start = tavo_get_tick();
    uint32_t quiet_since = start;
    while(tavo_get_tick() - start < intercom_stale_max_ms) {
        if(tavo_hal_serial_rx_available(intercom->serial)) {
            tavo_hal_serial_rx(intercom->serial);
            quiet_since = tavo_get_tick();
        } else if(tavo_get_tick() - quiet_since >= intercom_stale_quiet_ms) {
            return;
        } else {
            tavo_delay_ms(1);
        }
    }
}

// The steps in order, started over when the peer asks again meanwhile (bounded).
bool intercom_handshake(Intercom* intercom) {
    for(uint32_t round = 0;; round++) {
        intercom->resync_requested = false;
        IntercomStep result = IntercomStep::Done;
        for(const IntercomSyncSequence& step : intercom_sync_sequences) {
            result = intercom_sync_step(intercom, step);
            if(result != IntercomStep::Done) break;
        }
        if(result == IntercomStep::Done) return true;
        if(result == IntercomStep::Failed || round == intercom_sync_restarts_max) return false;
        // Echoes of the steps before belong to the peer's earlier sync.
        intercom_discard_stale_input(intercom);
    }
}

// From here to the end of the sync a request from the peer restarts it.
void intercom_sync_arm(Intercom* intercom) {
    intercom->resync_requested = false;
    intercom->syncing = true;
    intercom_arm_resync_edge(intercom);
}

// Once synced, the edge stays armed for the next request, and one that came as the sync ended
// is served next. Before the first sync the start-up loop asks the peer itself.
void intercom_sync_disarm(Intercom* intercom) {
    TavoCriticalGuard guard;
    intercom->syncing = false;
    const bool requested = intercom->resync_requested;
    intercom->resync_requested = false;
    if(intercom->is_initial_sync_done && !requested) return;
    tavo_hal_gpio_remove_int_callback(&gpio_917_irq);
    if(intercom->is_initial_sync_done) tavo_event_loop_set_custom_event(intercom->event_loop, IntercomEventResync);
}

// One sync, in "IntercomSrv", with the transmitter taken from senders. `cut`: the peer asked
// while a frame was going out and reception stopped then; the rest of that frame reached the
// peer in its sync mode, where a 0xAA in it may have ended that mode and every leader in it was
// echoed. So the stale echoes are read away and the peer is asked again, from a clean start.
bool intercom_sync(Intercom* intercom, bool cut) {
    intercom->sync_holds_tx = true;
    const bool was_synced = intercom->is_initial_sync_done;
    const IntercomHandlingMark mark = intercom_handling_mark(intercom);
    if(cut) {
        tavo_hal_serial_tx_wait_complete(intercom->serial, intercom_step_timeout_ms);
        intercom_discard_stale_input(intercom);
        intercom_sync_pulse();
        intercom_discard_stale_input(intercom);
    } else {
        intercom_rx_handover(intercom, IntercomRxFlagSyncBegin);
    }
    intercom_sync_arm(intercom);
    const bool synced = intercom_handshake(intercom);
    // A leader still held back by the peer's flow control must not reach it later.
    tavo_hal_serial_clear(intercom->serial, TavoHalSerialDirectionTxRx);
    if(synced) {
        intercom->is_initial_sync_done = true;
        tavo_delay_ms(intercom_settle_ms);
        intercom->sync_holds_tx = false;
        tavo_semaphore_release(intercom->tx_semaphore);
    } else if(was_synced) {
        // With handling off (the coprocessor is being flashed) the armed edge brings the next try.
        intercom_raise_error(intercom, IntercomErrorSync, nullptr, intercom_handling_lapsed(intercom, mark));
    }
    intercom_sync_disarm(intercom);
    intercom_rx_handover(intercom, IntercomRxFlagSyncEnd);
    return synced;
}

// A sync request, in "IntercomSrv". False when the sync failed, or when a sender holds the
// transmitter: reception stops at once, and the end of that frame hands the transmitter on to
// the sync.
bool intercom_try_sync(Intercom* intercom) {
    const TavoStatus taken = tavo_semaphore_acquire(intercom->tx_semaphore, 0);
    if(intercom->sync_holds_tx) {
        tavo_check(taken == TavoStatusErrorResource);
    } else if(taken != TavoStatusOk) {
        tavo_check(taken == TavoStatusErrorResource);
        if(!intercom->resync_pending) {
            intercom->resync_pending = true;
            intercom_rx_handover(intercom, IntercomRxFlagSyncBegin);
        }
        return false;
    }
    return intercom_sync(intercom, false);
}

void intercom_tx_timeout(void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    // The loop stops the watchdog only on its next turn: when it was held back past the
    // watchdog's time, the expiry of a frame that has left comes right after its completion.
    if(!intercom->tx_in_flight) return;
    intercom->tx_in_flight = false;
    // The frame is abandoned: left in the port, it would go out once the peer lets it, into the
    // middle of the next handshake. The transmitter stays with the sync machinery.
    tavo_hal_serial_dma_tx_stop(intercom->serial);
    intercom->sync_holds_tx = true;
    intercom_raise_error(intercom, IntercomErrorTransmit, nullptr, intercom_handling_lapsed(intercom, intercom->tx_mark));
    if(intercom->resync_pending) {
        intercom->resync_pending = false;
        intercom_sync(intercom, true);
    }
}

void intercom_custom_event(uint32_t events, void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    if(events & IntercomEventResync) intercom_try_sync(intercom);
    if((events & IntercomEventTxComplete) && intercom->tx_in_flight) {
        tavo_event_loop_timer_stop(intercom->tx_timer);
        intercom->tx_in_flight = false;
        if(intercom->resync_pending) {
            // No sender may slip in before the sync the peer asked for.
            intercom->resync_pending = false;
            intercom_sync(intercom, true);
        } else {
            tavo_semaphore_release(intercom->tx_semaphore);
        }
    }
    if(events & IntercomEventTxStart) {
        tavo_event_loop_timer_start(intercom->tx_timer, intercom_tx_timeout_ms);
        intercom->tx_mark = intercom_handling_mark(intercom);
        intercom->tx_in_flight = true;
        tavo_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frame),
                               INTERCOM_FRAME_SIZE);
    }
}

void intercom_serial_tx_callback(TavoHalSerialHandle*, TavoHalSerialTxEvent event, void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    if(event == TavoHalSerialTxEventComplete) {
        tavo_event_loop_set_custom_event(intercom->event_loop, IntercomEventTxComplete);
    }
}

void intercom_serial_rx_callback(TavoHalSerialHandle*, uint8_t event, void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    if(event & TavoHalSerialRxEventData) {
        tavo_thread_flags_set(tavo_thread_get_id(intercom->rx_thread), IntercomRxFlagFrame);
    }
}

void intercom_rx_start(Intercom* intercom) {
    tavo_hal_serial_dma_rx_start(intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame),
                                 INTERCOM_FRAME_SIZE);
}

int32_t intercom_rx_srv(void* context) {
    Intercom* intercom = static_cast<Intercom*>(context);
    constexpr uint32_t all = IntercomRxFlagFrame | IntercomRxFlagSyncBegin | IntercomRxFlagSyncEnd;
    while(true) {
        const uint32_t flags = tavo_thread_flags_wait(all, TavoFlagWaitAny, TavoWaitForever);
        tavo_check(!(flags & 0x80000000U)); // a flag error
        if(flags & IntercomRxFlagFrame) {
            intercom_frame_receive(intercom, &intercom->rx_frame);
            intercom_rx_start(intercom);
        }
        if(flags & IntercomRxFlagSyncBegin) {
            tavo_hal_serial_dma_rx_stop(intercom->serial);
            tavo_semaphore_release(intercom->sync_semaphore);
        }
        if(flags & IntercomRxFlagSyncEnd) {
            intercom_rx_start(intercom);
            tavo_semaphore_release(intercom->sync_semaphore);
        }
    }
}

Intercom* intercom_alloc() {
    Intercom* intercom = static_cast<Intercom*>(calloc(1, sizeof(Intercom)));
    intercom->rx_thread = tavo_thread_alloc_ex("IntercomRxSrv", intercom_rx_stack, intercom_rx_srv, intercom);
    intercom->sync_semaphore = tavo_semaphore_alloc(1, 0);
    intercom->event_loop = tavo_event_loop_alloc();
    intercom->tx_semaphore = tavo_semaphore_alloc(1, 0);
    intercom->sync_holds_tx = true;
    intercom->tx_timer =
        tavo_event_loop_timer_alloc(intercom->event_loop, intercom_tx_timeout, TavoEventLoopTimerTypeOnce, intercom);
    intercom->serial = tavo_hal_serial_control_acquire(TavoHalSerialIdUsart1);
    tavo_check(intercom->serial);
    intercom->pubsub = tavo_pubsub_alloc();
    intercom_error_handling_enable(intercom);
    tavo_event_loop_set_custom_event_callback(intercom->event_loop, intercom_custom_event, intercom);
    return intercom;
}

// Retried forever; a link that never comes up is reported once after a while, so the user
// learns why keys do nothing.
void intercom_initial_sync(Intercom* intercom) {
    const uint32_t start = tavo_get_tick();
    bool reported = false;
    while(true) {
        intercom_sync_pulse();
        if(intercom_try_sync(intercom)) return;
        tavo_log_print_format(TavoLogLevelError, TAG, "Initial sync failed, retrying in %ld ms",
                              static_cast<long>(intercom_retry_ms));
        if(!reported && tavo_get_tick() - start >= intercom_initial_sync_warn_ms) {
            reported = true;
            tavo_log_print_format(TavoLogLevelError, TAG, "Initial sync keeps failing");
            intercom_publish_error(intercom, "Initial sync keeps failing");
        }
        tavo_delay_ms(intercom_retry_ms);
    }
}

} // namespace

void intercom_frame_receive(Intercom* intercom, const IntercomFrame* frame) {
    if(!intercom_frame_is_valid(frame)) {
        intercom_raise_error(intercom, IntercomErrorFraming, frame);
        return;
    }
    if(frame->channel >= IntercomChannelMax) {
        tavo_log_print_format(TavoLogLevelError, TAG, "Frame for channel %u dropped",
                              static_cast<unsigned>(frame->channel));
        return;
    }
    const IntercomChannelData& slot = intercom->channels[frame->channel];
    if(slot.rx_callback) slot.rx_callback(frame->data, frame->data_size, slot.callback_context);
}

int32_t intercom_srv(void*) {
    Intercom* intercom = intercom_alloc();
    tavo_hal_serial_init(intercom->serial, intercom_baud_rate);
    tavo_hal_serial_set_hw_flow_control(intercom->serial, TavoHalSerialHwFlowControlRtsCts);
    tavo_hal_serial_set_callback(intercom->serial, intercom_serial_tx_callback, intercom_serial_rx_callback,
                                 intercom);
    tavo_thread_start(intercom->rx_thread);
    tavo_record_create(RECORD_INTERCOM, intercom);
    intercom_initial_sync(intercom);
    tavo_event_loop_run(intercom->event_loop);
    tavo_crash("IntercomSrv: event loop returned");
}

void intercom_set_rx_callback(Intercom* intercom, IntercomChannel channel, IntercomRxCallback callback,
                              void* context) {
    tavo_check(intercom);
    tavo_check(channel < IntercomChannelMax);
    TavoCriticalGuard guard;
    intercom->channels[channel].rx_callback = callback;
    intercom->channels[channel].callback_context = context;
}

size_t intercom_tx(Intercom* intercom, IntercomChannel channel, const void* data, size_t data_size,
                   uint32_t timeout) {
    tavo_check(intercom && data && data_size);
    tavo_check(channel < IntercomChannelMax);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint32_t start = tavo_get_tick();
    size_t sent = 0;
    while(true) {
        uint32_t wait = timeout;
        if(timeout != TavoWaitForever) {
            const uint32_t elapsed = tavo_get_tick() - start;
            wait = elapsed >= timeout ? 0 : timeout - elapsed;
        }
        if(tavo_semaphore_acquire(intercom->tx_semaphore, wait) != TavoStatusOk) return sent;
        const size_t chunk = std::min<size_t>(INTERCOM_FRAME_DATA_SIZE, data_size - sent);
        IntercomFrame& frame = intercom->tx_frame;
        memcpy(frame.data, bytes + sent, chunk);
        frame.data_size = static_cast<uint16_t>(chunk);
        frame.channel = static_cast<uint8_t>(channel);
        frame.check = intercom_crc16(reinterpret_cast<const uint8_t*>(&frame), chunk + 3U);
        tavo_event_loop_set_custom_event(intercom->event_loop, IntercomEventTxStart);
        sent += chunk;
        if(sent == data_size) return sent;
        if(timeout != TavoWaitForever && tavo_get_tick() - start >= timeout) return sent;
    }
}

TavoPubSub* intercom_get_pubsub(Intercom* intercom) {
    tavo_check(intercom);
    return intercom->pubsub;
}

void intercom_error_handling_enable(Intercom* intercom) {
    tavo_check(intercom);
    intercom->error_handling_disabled = false;
}

void intercom_error_handling_disable(Intercom* intercom) {
    tavo_check(intercom);
    intercom->error_handling_disables = intercom->error_handling_disables + 1U;
    intercom->error_handling_disabled = true;
}
