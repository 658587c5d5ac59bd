/*
 * Passes fixed-size messages between threads and interrupts through a FreeRTOS queue, and tells
 * the event loop link after each successful transfer. Put and get mirror each other: interrupt or
 * masked code makes one try without waiting, while a thread first tries under a scheduler
 * suspension and then blocks for up to the timeout. A put signals In, since there is something to
 * read, and a get signals Out, since there is room. The queue may be freed while threads block on
 * it, so the blocking path notifies through a guard.
 */
#include "tavo_message_queue.h"

#include <cstdlib>

#include "tavo_kernel.h"
#include "tavo_sync_private.h"

namespace {

QueueHandle_t handle_of(TavoMessageQueue* queue) {
    return reinterpret_cast<QueueHandle_t>(&queue->container);
}

TavoEventLoopLink* tavo_message_queue_get_link(void* object) {
    tavo_assert(object != nullptr);
    return &static_cast<TavoMessageQueue*>(object)->event_loop_link;
}

bool tavo_message_queue_get_level(void* object, TavoEventLoopEvent direction) {
    tavo_assert(object != nullptr);
    auto* queue = static_cast<TavoMessageQueue*>(object);
    // Compared for equality, so a direction combined with flag bits, or both directions at once,
    // crashes.
    if(direction == TavoEventLoopEventIn) return tavo_message_queue_get_count(queue) > 0;
    if(direction == TavoEventLoopEventOut) return tavo_message_queue_get_space(queue) > 0;
    tavo_crash(nullptr);
}

void tavo_message_queue_release_memory(TavoMessageQueue* queue) {
    free(queue);
}

using TavoMessageQueueBlockingCall = TavoSyncBlockingCall<TavoMessageQueue, tavo_message_queue_release_memory>;

} // namespace

const TavoEventLoopContract tavo_message_queue_event_loop_contract = {
    tavo_message_queue_get_link,
    tavo_message_queue_get_level,
};

TavoMessageQueue* tavo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    tavo_check(msg_count != 0 && msg_size != 0);
    tavo_check(!tavo_kernel_is_irq_or_masked());
    // One zeroed block holds the struct and the message storage behind it: 4 messages of 8 bytes
    // add 32 bytes. The zeroes also start it with no subscriber, no blocked callers and no pending
    // free.
    auto* queue = static_cast<TavoMessageQueue*>(
        calloc(1, sizeof(TavoMessageQueue) + static_cast<size_t>(msg_count) * msg_size));
    queue->buffer = reinterpret_cast<uint8_t*>(queue + 1);
    tavo_sync_check_handle(xQueueCreateStatic(msg_count, msg_size, queue->buffer, &queue->container), queue);
    return queue;
}

void tavo_message_queue_free(TavoMessageQueue* queue) {
    tavo_check(queue != nullptr);
    tavo_check(!tavo_kernel_is_irq_or_masked());
    tavo_sync_check_unwatched(queue->event_loop_link);
    vQueueDelete(handle_of(queue));
    // vQueueDelete leaves the memory alone because the queue was created statically; the block
    // goes here only if no blocking call still uses it.
    if(tavo_sync_free_now(queue)) tavo_message_queue_release_memory(queue);
}

TavoStatus tavo_message_queue_put(TavoMessageQueue* queue, const void* msg_ptr, uint32_t timeout) {
    tavo_check(queue != nullptr);
    if(msg_ptr == nullptr) return TavoStatusErrorParameter;
    if(tavo_kernel_is_irq_or_masked()) {
        // An interrupt cannot wait, so a timeout here is a caller error.
        if(timeout != 0) return TavoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        const BaseType_t sent = xQueueSendToBackFromISR(handle_of(queue), msg_ptr, &woken);
        if(sent == pdPASS) tavo_sync_notify(&queue->event_loop_link, TavoEventLoopEventIn);
        tavo_sync_yield_from_isr(woken);
        return sent == pdPASS ? TavoStatusOk : TavoStatusErrorResource;
    }
    {
        // The block ends the suspension before the waiting path below, because FreeRTOS must not
        // block with the scheduler suspended. Inside it, no other thread can free the queue
        // between the send and the notification.
        TavoSchedulerSuspension suspension;
        if(xQueueSendToBack(handle_of(queue), msg_ptr, 0) == pdPASS) {
            tavo_sync_notify(&queue->event_loop_link, TavoEventLoopEventIn);
            return TavoStatusOk;
        }
    }
    if(timeout == 0) return TavoStatusErrorResource;
    // Set up before the wait, since the queue can be freed while this thread is blocked; the
    // notification must then not touch it.
    TavoMessageQueueBlockingCall call(queue);
    if(xQueueSendToBack(handle_of(queue), msg_ptr, timeout) != pdPASS) return TavoStatusErrorTimeout;
    call.notify_unless_freed([queue] { tavo_sync_notify(&queue->event_loop_link, TavoEventLoopEventIn); });
    return TavoStatusOk;
}

TavoStatus tavo_message_queue_get(TavoMessageQueue* queue, void* msg_ptr, uint32_t timeout) {
    tavo_check(queue != nullptr);
    if(msg_ptr == nullptr) return TavoStatusErrorParameter;
    if(tavo_kernel_is_irq_or_masked()) {
        if(timeout != 0) return TavoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        const BaseType_t received = xQueueReceiveFromISR(handle_of(queue), msg_ptr, &woken);
        if(received == pdPASS) tavo_sync_notify(&queue->event_loop_link, TavoEventLoopEventOut);
        tavo_sync_yield_from_isr(woken);
        return received == pdPASS ? TavoStatusOk : TavoStatusErrorResource;
    }
    {
        TavoSchedulerSuspension suspension;
        if(xQueueReceive(handle_of(queue), msg_ptr, 0) == pdPASS) {
            tavo_sync_notify(&queue->event_loop_link, TavoEventLoopEventOut);
            return TavoStatusOk;
        }
    }
    if(timeout == 0) return TavoStatusErrorResource;
    TavoMessageQueueBlockingCall call(queue);
    if(xQueueReceive(handle_of(queue), msg_ptr, timeout) != pdPASS) return TavoStatusErrorTimeout;
    call.notify_unless_freed([queue] { tavo_sync_notify(&queue->event_loop_link, TavoEventLoopEventOut); });
    return TavoStatusOk;
}

uint32_t tavo_message_queue_get_count(TavoMessageQueue* queue) {
    tavo_check(queue != nullptr);
    if(tavo_kernel_is_irq_or_masked()) return uxQueueMessagesWaitingFromISR(handle_of(queue));
    return uxQueueMessagesWaiting(handle_of(queue));
}

uint32_t tavo_message_queue_get_space(TavoMessageQueue* queue) {
    tavo_check(queue != nullptr);
    if(!tavo_kernel_is_irq_or_masked()) return uxQueueSpacesAvailable(handle_of(queue));
    // FreeRTOS has no interrupt form of uxQueueSpacesAvailable, so the space is the length minus
    // the waiting messages, such as 8 - 3 = 5, worked out with interrupts masked.
    const uint32_t mask = portSET_INTERRUPT_MASK_FROM_ISR();
    const uint32_t space = uxQueueGetQueueLength(handle_of(queue)) - uxQueueMessagesWaitingFromISR(handle_of(queue));
    portCLEAR_INTERRUPT_MASK_FROM_ISR(mask);
    return space;
}
