/*
 * A byte stream between a sender and a receiver on a FreeRTOS stream buffer, watchable by an event
 * loop. Send and receive each have three paths: the FromISR call in an interrupt, a call that
 * cannot block under a scheduler suspension, and a blocking call counted in blocking_callers. Each
 * path then notifies the link, In for arrived bytes and Out for freed space. The count lets
 * tavo_stream_buffer_free delete the kernel object while a caller is still on its way out; the
 * memory then goes with the last such caller.
 */
#include "tavo_stream_buffer.h"

#include <cstdlib>

#include "tavo_port.h"
#include "tavo_sync_private.h"

namespace {

StreamBufferHandle_t handle_of(TavoStreamBuffer* stream_buffer) {
    return reinterpret_cast<StreamBufferHandle_t>(&stream_buffer->container);
}

TavoEventLoopLink* tavo_stream_buffer_get_link(void* object) {
    tavo_assert(object != nullptr);
    return &static_cast<TavoStreamBuffer*>(object)->event_loop_link;
}

bool tavo_stream_buffer_get_level(void* object, TavoEventLoopEvent direction) {
    tavo_assert(object != nullptr);
    auto* stream_buffer = static_cast<TavoStreamBuffer*>(object);
    if(direction == TavoEventLoopEventIn) return tavo_stream_buffer_bytes_available(stream_buffer) > 0;
    if(direction == TavoEventLoopEventOut) return tavo_stream_buffer_spaces_available(stream_buffer) > 0;
    tavo_crash(nullptr);
}

void tavo_stream_buffer_notify_sent(TavoStreamBuffer* stream_buffer, size_t sent) {
    // The loop hears of data only from the trigger level on. With a level of 4, sending 3 bytes
    // into an empty buffer stays silent, and 1 more byte brings the count to 4 and notifies.
    if(sent > 0 && xStreamBufferBytesAvailable(handle_of(stream_buffer)) >= stream_buffer->trigger_level) {
        tavo_sync_notify(&stream_buffer->event_loop_link, TavoEventLoopEventIn);
    }
}

void tavo_stream_buffer_notify_received(TavoStreamBuffer* stream_buffer, size_t received) {
    if(received > 0) tavo_sync_notify(&stream_buffer->event_loop_link, TavoEventLoopEventOut);
}

void tavo_stream_buffer_release_memory(TavoStreamBuffer* stream_buffer) {
    free(stream_buffer);
}

using TavoStreamBufferBlockingCall = TavoSyncBlockingCall<TavoStreamBuffer, tavo_stream_buffer_release_memory>;

} // namespace

const TavoEventLoopContract tavo_stream_buffer_event_loop_contract = {
    tavo_stream_buffer_get_link,
    tavo_stream_buffer_get_level,
};

TavoStreamBuffer* tavo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    tavo_check(size != 0);
    auto* stream_buffer = static_cast<TavoStreamBuffer*>(malloc(sizeof(TavoStreamBuffer) + size + 1));
    // The byte storage follows the struct in the same allocation, so a single free releases both.
    stream_buffer->buffer = reinterpret_cast<uint8_t*>(stream_buffer + 1);
    // FreeRTOS takes a trigger level of 0 as 1; the stored copy follows it so that notify_sent
    // compares against the level the kernel uses.
    stream_buffer->trigger_level = trigger_level ? trigger_level : 1;
    stream_buffer->blocking_callers = 0;
    stream_buffer->free_pending = false;
    tavo_sync_check_handle(xStreamBufferCreateStatic(size, trigger_level, stream_buffer->buffer,
                                                     &stream_buffer->container),
                           stream_buffer);
    return stream_buffer;
}

void tavo_stream_buffer_free(TavoStreamBuffer* stream_buffer) {
    tavo_check(stream_buffer != nullptr);
    tavo_sync_check_unwatched(stream_buffer->event_loop_link);
    vStreamBufferDelete(handle_of(stream_buffer));
    // False while a blocking call is still inside: free_pending is then set, and the destructor of
    // the last TavoStreamBufferBlockingCall releases the memory.
    if(tavo_sync_free_now(stream_buffer)) tavo_stream_buffer_release_memory(stream_buffer);
}

size_t tavo_stream_buffer_send(TavoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout) {
    tavo_check(stream_buffer != nullptr);
    if(tavo_port_is_isr()) {
        // The timeout is ignored here, as an interrupt cannot wait: what fits is written and the
        // count returned.
        BaseType_t woken = pdFALSE;
        const size_t sent = xStreamBufferSendFromISR(handle_of(stream_buffer), data, length, &woken);
        tavo_stream_buffer_notify_sent(stream_buffer, sent);
        tavo_sync_yield_from_isr(woken);
        return sent;
    }
    {
        // Keeps a woken receiver from running, and perhaps freeing the buffer, before the
        // notification. The inner scope ends the suspension ahead of the blocking call, which may
        // not run under one.
        TavoSchedulerSuspension suspension;
        // What fits at once goes without blocking; so does everything when there is no time-out.
        if(timeout == 0 || xStreamBufferSpacesAvailable(handle_of(stream_buffer)) >= length) {
            const size_t sent = xStreamBufferSend(handle_of(stream_buffer), data, length, 0);
            tavo_stream_buffer_notify_sent(stream_buffer, sent);
            return sent;
        }
    }
    TavoStreamBufferBlockingCall call(stream_buffer);
    const size_t sent = xStreamBufferSend(handle_of(stream_buffer), data, length, timeout);
    // The receiver may have freed the buffer by now, so even the byte count inside notify_sent is
    // read only after the check for that.
    call.notify_unless_freed([stream_buffer, sent] { tavo_stream_buffer_notify_sent(stream_buffer, sent); });
    return sent;
}

size_t tavo_stream_buffer_receive(TavoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout) {
    tavo_check(stream_buffer != nullptr);
    if(tavo_port_is_isr()) {
        BaseType_t woken = pdFALSE;
        const size_t received = xStreamBufferReceiveFromISR(handle_of(stream_buffer), data, length, &woken);
        tavo_stream_buffer_notify_received(stream_buffer, received);
        tavo_sync_yield_from_isr(woken);
        return received;
    }
    {
        TavoSchedulerSuspension suspension;
        // One waiting byte is enough to return at once with up to length bytes; neither the full
        // length nor the trigger level is waited for.
        if(timeout == 0 || xStreamBufferBytesAvailable(handle_of(stream_buffer)) > 0) {
            const size_t received = xStreamBufferReceive(handle_of(stream_buffer), data, length, 0);
            tavo_stream_buffer_notify_received(stream_buffer, received);
            return received;
        }
    }
    TavoStreamBufferBlockingCall call(stream_buffer);
    // Reached with the buffer found empty: the kernel waits for the trigger level or the timeout,
    // and a result of 0 causes no notification.
    const size_t received = xStreamBufferReceive(handle_of(stream_buffer), data, length, timeout);
    call.notify_unless_freed(
        [stream_buffer, received] { tavo_stream_buffer_notify_received(stream_buffer, received); });
    return received;
}

size_t tavo_stream_buffer_bytes_available(TavoStreamBuffer* stream_buffer) {
    tavo_check(stream_buffer != nullptr);
    return xStreamBufferBytesAvailable(handle_of(stream_buffer));
}

size_t tavo_stream_buffer_spaces_available(TavoStreamBuffer* stream_buffer) {
    tavo_check(stream_buffer != nullptr);
    return xStreamBufferSpacesAvailable(handle_of(stream_buffer));
}
