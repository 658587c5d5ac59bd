/*
 * Wraps a FreeRTOS event group and reports changes of its bits to a subscribed event loop. A set
 * or clear from a task changes the bits and notifies the link inside one critical section, while
 * one from an interrupt is queued to the FreeRTOS timer task, which then runs that same task path.
 * The event loop reaches the object through the contract table, which finds the link and tests
 * readiness.
 */
#include "tavo_event_flag.h"

#include <cstdlib>

#include <timers.h>

#include "tavo_port.h"
#include "tavo_sync_private.h"

namespace {

// FreeRTOS keeps the top eight bits of a 32-bit event group for its own control use, so callers
// may use bits 0 to 23 only.
constexpr uint32_t tavo_event_flag_bits = 0x00FFFFFFU;

EventGroupHandle_t handle_of(TavoEventFlag* flag) {
    // The handle of a statically created event group is the address of its storage, so no separate
    // handle is kept.
    return reinterpret_cast<EventGroupHandle_t>(&flag->container);
}

TavoEventLoopLink* tavo_event_flag_get_link(void* object) {
    tavo_assert(object != nullptr);
    return &static_cast<TavoEventFlag*>(object)->event_loop_link;
}

// In is ready while at least one bit is set, Out while at least one is clear: 0 is ready for Out
// only, 0x00FFFFFF for In only, and 0x1 for both.
bool tavo_event_flag_get_level(void* object, TavoEventLoopEvent direction) {
    tavo_assert(object != nullptr);
    const uint32_t bits = tavo_event_flag_get(static_cast<TavoEventFlag*>(object)) & tavo_event_flag_bits;
    if(direction == TavoEventLoopEventIn) return bits != 0;
    if(direction == TavoEventLoopEventOut) return bits != tavo_event_flag_bits;
    tavo_crash(nullptr);
}

uint32_t tavo_event_flag_set_now(TavoEventFlag* flag, uint32_t flags) {
    TavoCriticalGuard guard;
    const uint32_t result = xEventGroupSetBits(handle_of(flag), flags);
    // The result is read after waiting tasks were released. If a waiter has already taken and
    // cleared these bits, nothing is left to report.
    if(result & flags) tavo_event_loop_link_notify(&flag->event_loop_link, TavoEventLoopEventIn);
    return result;
}

uint32_t tavo_event_flag_clear_now(TavoEventFlag* flag, uint32_t flags) {
    TavoCriticalGuard guard;
    const uint32_t before = xEventGroupClearBits(handle_of(flag), flags);
    // Only a bit that was set before the call makes a real change, so clearing bits that are
    // already clear wakes nobody.
    if(before & flags) tavo_event_loop_link_notify(&flag->event_loop_link, TavoEventLoopEventOut);
    return before;
}

void tavo_event_flag_set_deferred(void* flag, uint32_t flags) {
    tavo_event_flag_set_now(static_cast<TavoEventFlag*>(flag), flags);
}

void tavo_event_flag_clear_deferred(void* flag, uint32_t flags) {
    tavo_event_flag_clear_now(static_cast<TavoEventFlag*>(flag), flags);
}

// An interrupt hands the change to the timer task, which tells the subscriber only once the bits
// have changed: told earlier, the loop's readiness check would still see the old bits.
bool tavo_event_flag_defer(PendedFunction_t change, TavoEventFlag* flag, uint32_t flags) {
    BaseType_t woken = pdFALSE;
    // Queuing fails when the timer task's command queue is full; the change is then dropped and
    // the caller gets an error value.
    const bool queued = xTimerPendFunctionCallFromISR(change, flag, flags, &woken) == pdPASS;
    tavo_sync_yield_from_isr(woken);
    return queued;
}

} // namespace

const TavoEventLoopContract tavo_event_flag_event_loop_contract = {
    tavo_event_flag_get_link,
    tavo_event_flag_get_level,
};

TavoEventFlag* tavo_event_flag_alloc(void) {
    tavo_check(!tavo_port_is_isr());
    auto* flag = static_cast<TavoEventFlag*>(malloc(sizeof(TavoEventFlag)));
    tavo_sync_check_handle(xEventGroupCreateStatic(&flag->container), flag);
    return flag;
}

void tavo_event_flag_free(TavoEventFlag* flag) {
    tavo_check(flag != nullptr);
    tavo_check(!tavo_port_is_isr());
    // A subscribed loop item keeps a raw pointer to this object and reads the link through it, so
    // the subscription has to end before the memory goes.
    tavo_sync_check_unwatched(flag->event_loop_link);
    vEventGroupDelete(handle_of(flag));
    free(flag);
}

uint32_t tavo_event_flag_set(TavoEventFlag* flag, uint32_t flags) {
    tavo_check(flag != nullptr);
    tavo_check(!(flags & ~tavo_event_flag_bits));
    if(!tavo_port_is_isr()) return tavo_event_flag_set_now(flag, flags);
    // From an interrupt the bits have not changed yet, so success returns the requested flags and
    // not the group's value.
    return tavo_event_flag_defer(tavo_event_flag_set_deferred, flag, flags) ? flags
                                                                            : static_cast<uint32_t>(TavoFlagErrorResource);
}

uint32_t tavo_event_flag_clear(TavoEventFlag* flag, uint32_t flags) {
    tavo_check(flag != nullptr);
    tavo_check(!(flags & ~tavo_event_flag_bits));
    if(!tavo_port_is_isr()) return tavo_event_flag_clear_now(flag, flags);
    // This is a snapshot taken in the interrupt; the bits may change again before the timer task
    // performs the clear.
    const uint32_t before = xEventGroupGetBitsFromISR(handle_of(flag));
    return tavo_event_flag_defer(tavo_event_flag_clear_deferred, flag, flags)
               ? before
               : static_cast<uint32_t>(TavoFlagErrorResource);
}

uint32_t tavo_event_flag_get(TavoEventFlag* flag) {
    tavo_check(flag != nullptr);
    return tavo_port_is_isr() ? xEventGroupGetBitsFromISR(handle_of(flag)) : xEventGroupGetBits(handle_of(flag));
}

uint32_t tavo_event_flag_wait(TavoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    tavo_check(flag != nullptr);
    tavo_check(!tavo_port_is_isr());
    tavo_check(!(flags & ~tavo_event_flag_bits));
    const bool wait_all = options & TavoFlagWaitAll;
    const uint32_t bits = xEventGroupWaitBits(handle_of(flag), flags,
                                              (options & TavoFlagNoClear) ? pdFALSE : pdTRUE,
                                              wait_all ? pdTRUE : pdFALSE, timeout);
    // A timed-out wait also returns the current bits, so the condition is tested again. With flags
    // 0x5 and wait-all, bits 0x4 count as a failure; without wait-all they are enough.
    const bool met = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
    if(!met) return tavo_sync_flag_wait_failure(timeout);
    tavo_sync_notify(&flag->event_loop_link, TavoEventLoopEventOut);
    return bits;
}
