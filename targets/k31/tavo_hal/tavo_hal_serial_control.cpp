/*
 * Hands the serial ports out to one user at a time and lends the configured port to the log while
 * nobody else holds it. A public request puts a message on a queue, and a single thread carries it
 * out and sets an event flag, so ownership of the ports changes in one thread. Log text takes
 * another path: the logging thread copies it into a ring buffer, and each DMA completion starts
 * the next block. Logging threads and the completion share that buffer, which is why they touch it
 * in critical sections. tavo_hal_serial_control_init has to run before a port is acquired or
 * released.
 */
#include "tavo_hal_serial_control.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_port.h"
#include "tavo_thread.h"

namespace {

constexpr uint32_t tavo_hal_serial_control_queue_length = 8;
constexpr uint32_t tavo_hal_serial_control_stack = 512;
constexpr uint32_t tavo_hal_serial_control_done = 1U << 1;
constexpr uint32_t tavo_hal_serial_control_log_baud_min = 9600;
constexpr uint32_t tavo_hal_serial_control_log_baud_max = 4000000;
constexpr size_t tavo_hal_serial_control_log_buffer_size = 4096;
constexpr size_t tavo_hal_serial_control_log_notice_size = 80;

// The values index tavo_hal_serial_control_handlers, so both must keep the same order. Logging has
// to stay the highest value, because the thread checks the type against it.
typedef enum {
    TavoHalSerialControlMessageTypeStop = 0,
    TavoHalSerialControlMessageTypeAcquire = 1,
    TavoHalSerialControlMessageTypeRelease = 2,
    TavoHalSerialControlMessageTypeIsInUse = 3,
    TavoHalSerialControlMessageTypeLogging = 4,
} TavoHalSerialControlMessageType;

// input and output may point to variables on the requester's stack. They stay alive because the
// requester blocks until the thread sets api_lock.
struct TavoHalSerialControlMessage {
    TavoHalSerialControlMessageType type;
    TavoEventFlag* api_lock;
    const void* input;
    void* output;
};

struct TavoHalSerialControlLogging {
    TavoHalSerialId id;
    uint32_t baud_rate;
};

// Log text waits here for the port's DMA, so that a thread that logs never waits for the wire.
// A chunk (a whole line, as the log hands it over) that does not fit is dropped and counted; once
// the buffer has drained, one line tells how many went.
struct TavoHalSerialLogBuffer {
    TavoHalSerialHandle* handle;
    uint8_t data[tavo_hal_serial_control_log_buffer_size];
    size_t read; // index of the oldest byte
    size_t used; // bytes waiting, those of the block under way included
    size_t in_flight; // bytes of the DMA block under way, from `read`
    // Chunks refused since the last notice; back to 0 as soon as a notice has been composed.
    uint32_t dropped;
};

struct TavoHalSerialControl {
    std::array<TavoHalSerialHandle, TavoHalSerialIdMax> handles;
    TavoMessageQueue* queue;
    TavoThread* thread;
    // Keeps its value while someone else holds the port, so that a release can give the port back
    // to the log.
    TavoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    TavoLogHandler log_handler;
    // The port the log uses right now, or null. Its in_use stays false, so an acquire can still
    // take it over.
    TavoHalSerialHandle* log_serial;
    TavoHalSerialLogBuffer* log_buffer;
};

TavoHalSerialControl* tavo_hal_serial_control;

// Copies in at most two pieces and does not check for room, which the caller must have done. With
// read 4000 and used 50, writing starts at 4050: of 100 bytes, 46 go to the end and 54 to the
// start.
void tavo_hal_serial_control_log_put(TavoHalSerialLogBuffer* buffer, const uint8_t* data, size_t size) {
    const size_t write = (buffer->read + buffer->used) % sizeof(buffer->data);
    const size_t first = std::min(size, sizeof(buffer->data) - write);
    memcpy(buffer->data + write, data, first);
    memcpy(buffer->data, data + first, size - first);
    buffer->used += size;
}

// In a critical section or the DMA interrupt.
void tavo_hal_serial_control_log_send_next(TavoHalSerialLogBuffer* buffer) {
    // Only one block is under way at a time; its completion calls this function again for whatever
    // has been added meanwhile.
    if(buffer->in_flight) return;
    if(buffer->used == 0) {
        if(buffer->dropped == 0) return;
        char notice[tavo_hal_serial_control_log_notice_size];
        const int length = snprintf(notice, sizeof(notice), "%lu \033[0;33m[W][SerialControl] \033[0m%" PRIu32
                                    " log lines dropped\r\n",
                                    static_cast<unsigned long>(tavo_get_tick()), buffer->dropped);
        buffer->dropped = 0;
        if(length <= 0) return;
        // snprintf returns the length the full text would have had, so a notice that was cut short
        // counts as 79 bytes, without the terminator.
        const size_t size = std::min(static_cast<size_t>(length), sizeof(notice) - 1);
        tavo_hal_serial_control_log_put(buffer, reinterpret_cast<const uint8_t*>(notice), size);
    }
    // A DMA block must be contiguous, so text that wraps goes out in two blocks: with read 4050
    // and used 100, first 46 bytes, then 54 from index 0.
    buffer->in_flight = std::min(buffer->used, sizeof(buffer->data) - buffer->read);
    tavo_hal_serial_dma_tx(buffer->handle, buffer->data + buffer->read, buffer->in_flight);
}

// The space of a block is given back only here, because the DMA reads straight from the ring until
// then. in_flight must be 0 before the next send, which would otherwise return at once.
void tavo_hal_serial_control_log_sent(TavoHalSerialHandle*, TavoHalSerialTxEvent, void* context) {
    auto* buffer = static_cast<TavoHalSerialLogBuffer*>(context);
    buffer->read = (buffer->read + buffer->in_flight) % sizeof(buffer->data);
    buffer->used -= buffer->in_flight;
    buffer->in_flight = 0;
    tavo_hal_serial_control_log_send_next(buffer);
}

// Waits until everything queued has left, the completion polled so that this also works with
// interrupts masked.
void tavo_hal_serial_control_log_drain(TavoHalSerialLogBuffer* buffer) {
    for(;;) {
        {
            // The guard covers one round only, so that between rounds the completion interrupt can
            // run. A pending drop count keeps the loop going until its notice has been sent too.
            TavoCriticalGuard guard;
            if(buffer->used == 0 && buffer->dropped == 0) return;
            tavo_hal_serial_control_log_send_next(buffer);
        }
        // With interrupts masked this call is what runs tavo_hal_serial_control_log_sent; without
        // it used would never fall.
        tavo_hal_serial_dma_tx_poll(buffer->handle);
    }
}

void tavo_hal_serial_control_log_tx(const uint8_t* data, size_t size, void* context) {
    if(size == 0) return;
    auto* buffer = static_cast<TavoHalSerialLogBuffer*>(context);
    // The crash report is written with interrupts off and the system halting: it waits its turn
    // on the wire, so that it is never lost.
    if(tavo_crash_is_reporting() || tavo_port_is_primask_set()) {
        // Text queued earlier goes out first, which keeps the order. The polled transmit then
        // bypasses the ring, so the ring's size does not limit the report.
        tavo_hal_serial_control_log_drain(buffer);
        tavo_hal_serial_tx(buffer->handle, data, size, TavoWaitForever);
        return;
    }
    TavoCriticalGuard guard;
    // A chunk goes in whole or not at all: with 4000 bytes waiting there is room for 96, and a
    // line of 97 is dropped.
    if(size > sizeof(buffer->data) - buffer->used) {
        buffer->dropped++;
        return;
    }
    tavo_hal_serial_control_log_put(buffer, data, size);
    tavo_hal_serial_control_log_send_next(buffer);
}

void tavo_hal_serial_control_set_log_handle(TavoHalSerialHandle* handle) {
    TavoHalSerialControl* control = tavo_hal_serial_control;
    // The handler goes first so that no new text arrives, then the ring is drained, and only then
    // is the port closed. Closing it earlier would cut off queued lines.
    if(control->log_serial) {
        tavo_log_remove_handler(control->log_handler);
        tavo_hal_serial_control_log_drain(control->log_buffer);
        tavo_hal_serial_deinit(control->log_serial);
        control->log_serial = nullptr;
    }
    if(!handle) return;
    control->log_serial = handle;
    tavo_hal_serial_init(handle, control->log_config_serial_baud_rate);
    TavoHalSerialLogBuffer* buffer = control->log_buffer;
    *buffer = {};
    buffer->handle = handle;
    tavo_hal_serial_set_callback(handle, tavo_hal_serial_control_log_sent, nullptr, buffer);
    control->log_handler = {tavo_hal_serial_control_log_tx, buffer};
    // Added last, so that the first line logged finds the port open, the ring cleared and the
    // callback set.
    tavo_log_add_handler(control->log_handler);
}

bool tavo_hal_serial_control_stop(TavoHalSerialControlMessage*) {
    return false;
}

bool tavo_hal_serial_control_handle_acquire(TavoHalSerialControlMessage* message) {
    TavoHalSerialControl* control = tavo_hal_serial_control;
    const TavoHalSerialId id = *static_cast<const TavoHalSerialId*>(message->input);
    TavoHalSerialHandle* handle = &control->handles[id];
    TavoHalSerialHandle* answer = nullptr;
    if(!handle->in_use) {
        // The log sends its queued text and closes the port before the new owner gets the handle,
        // so the owner can open it with settings of its own.
        if(id == control->log_config_serial_id) tavo_hal_serial_control_set_log_handle(nullptr);
        handle->in_use = true;
        answer = handle;
    }
    *static_cast<TavoHalSerialHandle**>(message->output) = answer;
    return true;
}

bool tavo_hal_serial_control_handle_release(TavoHalSerialControlMessage* message) {
    TavoHalSerialControl* control = tavo_hal_serial_control;
    TavoHalSerialHandle* handle =
        const_cast<TavoHalSerialHandle*>(static_cast<const TavoHalSerialHandle*>(message->input));
    // The handle must have come from an acquire. A port lent to the log has in_use false and does
    // not pass.
    tavo_assert(handle->in_use);
    tavo_hal_serial_deinit(handle);
    handle->in_use = false;
    // The log port goes back to the log at the configured rate, with in_use still false.
    if(handle->id == control->log_config_serial_id) tavo_hal_serial_control_set_log_handle(handle);
    return true;
}

bool tavo_hal_serial_control_handle_is_in_use(TavoHalSerialControlMessage* message) {
    const TavoHalSerialHandle* handle = static_cast<const TavoHalSerialHandle*>(message->input);
    *static_cast<bool*>(message->output) = handle->in_use;
    return true;
}

bool tavo_hal_serial_control_handle_logging(TavoHalSerialControlMessage* message) {
    TavoHalSerialControl* control = tavo_hal_serial_control;
    const auto* logging = static_cast<const TavoHalSerialControlLogging*>(message->input);
    control->log_config_serial_id = logging->id;
    control->log_config_serial_baud_rate = logging->baud_rate;
    TavoHalSerialHandle* handle = nullptr;
    // TavoHalSerialIdMax has no entry in handles, so the range is tested before indexing. If the
    // port is in use, the log stays silent until tavo_hal_serial_control_handle_release attaches
    // it.
    if(logging->id < TavoHalSerialIdMax && !control->handles[logging->id].in_use) {
        handle = &control->handles[logging->id];
    }
    // Called even when the port stays the same: closing and reopening it is what brings a new baud
    // rate into effect.
    tavo_hal_serial_control_set_log_handle(handle);
    return true;
}

using TavoHalSerialControlHandler = bool (*)(TavoHalSerialControlMessage* message);

// Indexed by message type. The result of a handler tells the thread whether to keep running.
constexpr TavoHalSerialControlHandler tavo_hal_serial_control_handlers[] = {
    tavo_hal_serial_control_stop,
    tavo_hal_serial_control_handle_acquire,
    tavo_hal_serial_control_handle_release,
    tavo_hal_serial_control_handle_is_in_use,
    tavo_hal_serial_control_handle_logging,
};

int32_t tavo_hal_serial_control_thread(void*) {
    TavoHalSerialControl* control = tavo_hal_serial_control;
    bool run = true;
    while(run || tavo_message_queue_get_count(control->queue) > 0) {
        TavoHalSerialControlMessage message;
        tavo_check(tavo_message_queue_get(control->queue, &message, TavoWaitForever) == TavoStatusOk);
        tavo_check(message.type <= TavoHalSerialControlMessageTypeLogging);
        run = tavo_hal_serial_control_handlers[message.type](&message);
        // Set only after the handler has written its output. The requester may free the flag from
        // here on, so the thread must not touch it again.
        if(message.api_lock) tavo_event_flag_set(message.api_lock, tavo_hal_serial_control_done);
    }
    return 0;
}

// Blocks until the thread has answered, so the control thread itself must not call it: it would
// wait for its own reply forever.
void tavo_hal_serial_control_request(TavoHalSerialControlMessageType type, const void* input, void* output) {
    TavoHalSerialControlMessage message = {type, tavo_event_flag_alloc(), input, output};
    tavo_check(tavo_message_queue_put(tavo_hal_serial_control->queue, &message, TavoWaitForever) == TavoStatusOk);
    tavo_event_flag_wait(message.api_lock, tavo_hal_serial_control_done, TavoFlagWaitAny, TavoWaitForever);
    tavo_event_flag_free(message.api_lock);
}

} // namespace

void tavo_hal_serial_control_init(void) {
    tavo_check(tavo_hal_serial_control == nullptr);
    auto* control = static_cast<TavoHalSerialControl*>(calloc(1, sizeof(TavoHalSerialControl)));
    for(uint8_t id = 0; id < TavoHalSerialIdMax; id++) control->handles[id] = {id, false};
    control->log_config_serial_id = TavoHalSerialIdMax;
    control->log_buffer = static_cast<TavoHalSerialLogBuffer*>(calloc(1, sizeof(TavoHalSerialLogBuffer)));
    control->queue = tavo_message_queue_alloc(tavo_hal_serial_control_queue_length,
                                              sizeof(TavoHalSerialControlMessage));
    // Published before the thread starts, because the thread reads this pointer first.
    tavo_hal_serial_control = control;
    control->thread = tavo_thread_alloc_ex("SerialControlDriver", tavo_hal_serial_control_stack,
                                           tavo_hal_serial_control_thread, nullptr);
    tavo_thread_set_priority(control->thread, TavoThreadPriorityHighest);
    tavo_thread_start(control->thread);
}

TavoHalSerialHandle* tavo_hal_serial_control_acquire(TavoHalSerialId serial_id) {
    tavo_check(tavo_hal_serial_control);
    tavo_check(serial_id < TavoHalSerialIdMax);
    TavoHalSerialHandle* handle = nullptr;
    tavo_hal_serial_control_request(TavoHalSerialControlMessageTypeAcquire, &serial_id, &handle);
    return handle;
}

void tavo_hal_serial_control_release(TavoHalSerialHandle* handle) {
    tavo_check(tavo_hal_serial_control);
    tavo_check(handle);
    tavo_hal_serial_control_request(TavoHalSerialControlMessageTypeRelease, handle, nullptr);
}

// Drains in the caller's own context, not through the queue, so it also works with interrupts
// masked.
void tavo_hal_serial_control_log_flush(void) {
    TavoHalSerialControl* control = tavo_hal_serial_control;
    if(control && control->log_serial) tavo_hal_serial_control_log_drain(control->log_buffer);
}

void tavo_hal_serial_control_set_logging_config(TavoHalSerialId serial_id, uint32_t baud_rate) {
    TavoHalSerialControl* control = tavo_hal_serial_control;
    if(!control) return;
    // Unlike an acquire, this accepts TavoHalSerialIdMax, which turns the log off. The rate must
    // be within range even then.
    tavo_check(serial_id <= TavoHalSerialIdMax);
    tavo_check(baud_rate >= tavo_hal_serial_control_log_baud_min &&
               baud_rate <= tavo_hal_serial_control_log_baud_max);
    if(serial_id < TavoHalSerialIdMax) {
        tavo_check(tavo_hal_serial_is_baud_rate_supported(&control->handles[serial_id], baud_rate));
    }
    const TavoHalSerialControlLogging logging = {serial_id, baud_rate};
    tavo_hal_serial_control_request(TavoHalSerialControlMessageTypeLogging, &logging, nullptr);
}
