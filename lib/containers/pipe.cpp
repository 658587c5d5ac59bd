/*
 * Joins two sides through a pair of stream buffers, where the buffer one side sends into is the
 * one the other receives from. Both sides also point to one PipeShared, whose two semaphores hold
 * 1 while both sides exist and drop to 0 when the first is freed; the second free finds them at 0
 * and releases everything shared. Blocking transfers wait in short slices and look at the pipe
 * state in between. For event loop use a side is attached first, then given callbacks, and it must
 * be detached before it is freed.
 */
#include "pipe.h"

#include <cstdlib>
#include <cstring>

#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_mutex.h"
#include "tavo_thread.h"

namespace {

// Length of one blocking slice: a waiting send or receive gets to look at the pipe state again
// after this long.
constexpr uint32_t pipe_state_check_period_ms = 100;

} // namespace

// Two instance semaphores because an object has a single Out subscriber system-wide: Alice's
// side watches `instance_count`, Bob's `bobs_instance_count`.
struct PipeShared {
    TavoSemaphore* instance_count;
    TavoSemaphore* bobs_instance_count;
    TavoMutex* state_transition;
};

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    // The same object as the peer's `receiving`, so neither side may free it while the other
    // lives.
    TavoStreamBuffer* sending;
    TavoStreamBuffer* receiving;
    // Null while detached; attach, detach, the callback setters and pipe_free all check it.
    TavoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    uint32_t state_check_period;
};

namespace {

PipeSide* pipe_side_alloc(PipeRole role, PipeShared* shared, TavoStreamBuffer* sending,
                          TavoStreamBuffer* receiving) {
    // Zeroed memory leaves the event loop and the callbacks null, so a new side starts detached.
    auto* side = static_cast<PipeSide*>(calloc(1, sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = tavo_ms_to_ticks(pipe_state_check_period_ms);
    return side;
}

TavoSemaphore* pipe_watched_semaphore(PipeSide* side) {
    return side->role == PipeRoleAlice ? side->shared->instance_count : side->shared->bobs_instance_count;
}

void pipe_check_callback_event(PipeSide* side, TavoEventLoopEvent event) {
    tavo_check(side != nullptr);
    tavo_check(side->event_loop != nullptr);
    // The setters add the In or Out direction themselves, so a caller that passes direction bits
    // is stopped here.
    tavo_check(!(event & TavoEventLoopEventMask));
}

void pipe_unsubscribe(PipeSide* side, void* object) {
    if(tavo_event_loop_is_subscribed(side->event_loop, object)) {
        tavo_event_loop_unsubscribe(side->event_loop, object);
    }
}

void pipe_on_data_arrived(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    side->on_data_arrived(side, side->callback_context);
}

void pipe_on_broken(void*, void* context) {
    auto* side = static_cast<PipeSide*>(context);
    side->on_pipe_broken(side, side->callback_context);
}

void pipe_stdout_cb(const char* data, size_t size, void* context) {
    // The count is dropped, so output written after the pipe broke disappears without an error.
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t pipe_stdin_cb(char* buffer, size_t size, uint32_t, void* context) {
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

// Longest proper suffix of (terminator[0, matched) + byte) that is a prefix of terminator.
size_t pipe_terminator_fallback(const char* terminator, size_t matched, char byte) {
    // Tries the longest candidate first. With terminator "abac", 3 matched and byte 'b', the input
    // was "abab": keep 3 fails because terminator[2] is 'a', keep 2 fits because terminator[1] is
    // 'b' and the 'a' before it equals terminator[0], so 2 is returned. The search starts at
    // `matched`, not one above, because the byte has just failed to extend the full match.
    for(size_t keep = matched; keep > 0; keep--) {
        if(terminator[keep - 1] == byte &&
           memcmp(terminator, terminator + matched + 1 - keep, keep - 1) == 0) {
            return keep;
        }
    }
    return 0;
}

} // namespace

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    return pipe_alloc_ex(capacity, trigger_level, capacity, trigger_level);
}

PipeSideBundle pipe_alloc_ex(size_t alice_capacity, size_t alice_trigger_level, size_t bob_capacity,
                             size_t bob_trigger_level) {
    // Capacity and trigger level belong to the side that reads. pipe_alloc_ex(16, 1, 64, 1) gives
    // Alice a 16-byte buffer to read from and Bob 64 bytes, so it is Alice who can have 64 bytes
    // queued.
    TavoStreamBuffer* alice_to_bob = tavo_stream_buffer_alloc(bob_capacity, bob_trigger_level);
    TavoStreamBuffer* bob_to_alice = tavo_stream_buffer_alloc(alice_capacity, alice_trigger_level);
    auto* shared = static_cast<PipeShared*>(calloc(1, sizeof(PipeShared)));
    shared->instance_count = tavo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = tavo_semaphore_alloc(1, 1);
    shared->state_transition = tavo_mutex_alloc(TavoMutexTypeNormal);
    return {
        pipe_side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
        pipe_side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
    };
}

PipeState pipe_state(PipeSide* side) {
    tavo_check(side != nullptr);
    // One semaphore is enough to tell, since pipe_free takes both together.
    return tavo_semaphore_get_count(side->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

void pipe_free(PipeSide* side) {
    tavo_check(side != nullptr);
    // An attached loop could still call back with this side as its context after the memory is
    // gone.
    tavo_check(side->event_loop == nullptr);
    PipeShared* shared = side->shared;
    // The mutex makes the two takes one step, so when both sides are freed at the same time they
    // agree on which came first. instance_count is taken before bobs_instance_count, so pipe_state
    // already reports broken when Bob's semaphore changes.
    tavo_check(tavo_mutex_acquire(shared->state_transition, TavoWaitForever) == TavoStatusOk);
    // Each take wakes the survivor's broken callback through its watched semaphore.
    const bool first = tavo_semaphore_acquire(shared->instance_count, 0) == TavoStatusOk;
    const bool bobs_first = tavo_semaphore_acquire(shared->bobs_instance_count, 0) == TavoStatusOk;
    tavo_check(first == bobs_first);
    tavo_check(tavo_mutex_release(shared->state_transition) == TavoStatusOk);
    // Only the second free gets here with both counts at 0. After the first, the survivor still
    // needs the buffers, semaphores and mutex.
    if(!first) {
        tavo_stream_buffer_free(side->sending);
        tavo_stream_buffer_free(side->receiving);
        tavo_semaphore_free(shared->instance_count);
        tavo_semaphore_free(shared->bobs_instance_count);
        tavo_mutex_free(shared->state_transition);
        free(shared);
    }
    free(side);
}

size_t pipe_send(PipeSide* side, const void* data, size_t length) {
    tavo_check(side != nullptr);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    // Checked before every attempt: the freed side's buffer would otherwise keep taking bytes.
    while(sent < length && pipe_state(side) == PipeStateOpen) {
        // May take only part of the data, or nothing when the slice runs out; the next pass
        // resumes at the first unsent byte.
        sent += tavo_stream_buffer_send(side->sending, bytes + sent, length - sent, side->state_check_period);
    }
    return sent;
}

size_t pipe_receive(PipeSide* side, void* data, size_t length) {
    tavo_check(side != nullptr);
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while(received < length) {
        const size_t got =
            tavo_stream_buffer_receive(side->receiving, bytes + received, length - received, side->state_check_period);
        received += got;
        // The state matters only after an empty read, so bytes the peer left in the buffer can
        // still be drained from a broken pipe.
        if(got == 0 && pipe_state(side) == PipeStateBroken) break;
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* side) {
    tavo_check(side != nullptr);
    return tavo_stream_buffer_bytes_available(side->receiving);
}

size_t pipe_spaces_available(PipeSide* side) {
    tavo_check(side != nullptr);
    return tavo_stream_buffer_spaces_available(side->sending);
}

size_t pipe_bytes_unread(PipeSide* side) {
    tavo_check(side != nullptr);
    return tavo_stream_buffer_bytes_available(side->sending);
}

void pipe_install_as_stdio(PipeSide* side) {
    tavo_check(side != nullptr);
    // The thread keeps the bare side pointer as context, so the side has to outlive the thread's
    // use of both callbacks.
    tavo_thread_set_stdout_callback(pipe_stdout_cb, side);
    tavo_thread_set_stdin_callback(pipe_stdin_cb, side);
}

void pipe_attach_to_event_loop(PipeSide* side, TavoEventLoop* loop) {
    tavo_check(side != nullptr && loop != nullptr);
    tavo_check(side->event_loop == nullptr);
    side->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* side) {
    tavo_check(side != nullptr);
    tavo_check(side->event_loop != nullptr);
    // Subscriptions go while the loop pointer is still set, because pipe_unsubscribe needs it. The
    // stored callbacks remain but are not subscribed again on a later attach; the setters have to
    // be called anew.
    pipe_unsubscribe(side, side->receiving);
    pipe_unsubscribe(side, side->sending);
    pipe_unsubscribe(side, pipe_watched_semaphore(side));
    side->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* side, void* context) {
    tavo_check(side != nullptr);
    side->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, TavoEventLoopEvent event) {
    pipe_check_callback_event(side, event);
    // Dropping the old subscription first lets a second call replace the callback or its flags,
    // and a null callback simply ends the subscription.
    pipe_unsubscribe(side, side->receiving);
    side->on_data_arrived = callback;
    if(callback != nullptr) {
        tavo_event_loop_subscribe_stream_buffer(side->event_loop, side->receiving,
                                                static_cast<TavoEventLoopEvent>(TavoEventLoopEventIn | event),
                                                pipe_on_data_arrived, side);
    }
}

void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, TavoEventLoopEvent event) {
    pipe_check_callback_event(side, event);
    TavoSemaphore* watched = pipe_watched_semaphore(side);
    pipe_unsubscribe(side, watched);
    side->on_pipe_broken = callback;
    // A pipe breaks once: the watched semaphore stays below its maximum for good, and a level
    // subscription would otherwise call back on every pass.
    if(callback != nullptr) {
        tavo_event_loop_subscribe_semaphore(
            side->event_loop, watched,
            static_cast<TavoEventLoopEvent>(TavoEventLoopEventOut | TavoEventLoopEventFlagOnce | event), pipe_on_broken,
            side);
    }
}

bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator) {
    tavo_check(source != nullptr && terminator != nullptr);
    // An empty terminator has length 0, so the function returns true without reading anything.
    const size_t length = strlen(terminator);
    size_t matched = 0;
    while(matched < length) {
        char byte;
        // Reading single bytes guarantees that nothing behind the terminator is consumed; it stays
        // in the source for the next reader.
        if(pipe_receive(source, &byte, 1) == 0) return false;
        if(byte == terminator[matched]) {
            matched++;
            continue;
        }
        // Keep what may still start a terminator ("aab" in "aaab"); the rest is due.
        const size_t keep = pipe_terminator_fallback(terminator, matched, byte);
        // Held bytes plus the new one, less what is kept. For "abac" with 3 matched, 'b' keeps 2
        // and makes 2 due, the leading "ab"; 'x' keeps 0 and makes 4 due, "aba" and the 'x'
        // itself.
        const size_t due = matched + 1 - keep;
        const size_t due_prefix = due < matched ? due : matched;
        matched = keep;
        if(destination == nullptr) continue;
        // The held bytes were never stored: they equal the start of the terminator, so they are
        // sent from there.
        if(due_prefix > 0 && pipe_send(destination, terminator, due_prefix) != due_prefix) return false;
        if(due > due_prefix && pipe_send(destination, &byte, 1) != 1) return false;
    }
    return true;
}
