#include "tavo_event_flag.h"

#include <cstdlib>

#include "tavo_port.h"
#include "tavo_sync_private.h"

namespace {

constexpr uint32_t tavo_event_flag_bits = 0x00FFFFFFU;

EventGroupHandle_t handle_of(TavoEventFlag* flag) {
    return reinterpret_cast<EventGroupHandle_t>(&flag->container);
}

TavoEventLoopLink* tavo_event_flag_get_link(void* object) {
    tavo_assert(object != nullptr);
    return &static_cast<TavoEventFlag*>(object)->event_loop_link;
}

bool tavo_event_flag_get_level(void* object, TavoEventLoopEvent direction) {
    tavo_assert(object != nullptr);
    const uint32_t bits = tavo_event_flag_get(static_cast<TavoEventFlag*>(object)) & tavo_event_flag_bits;
    if(direction == TavoEventLoopEventIn) return bits != 0;
    if(direction == TavoEventLoopEventOut) return bits != tavo_event_flag_bits;
    tavo_crash(nullptr);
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
    tavo_sync_check_unwatched(flag->event_loop_link);
    vEventGroupDelete(handle_of(flag));
    free(flag);
}

uint32_t tavo_event_flag_set(TavoEventFlag* flag, uint32_t flags) {
    tavo_check(flag != nullptr);
    tavo_check(!(flags & ~tavo_event_flag_bits));
    TavoCriticalGuard guard;
    uint32_t result;
    if(tavo_port_is_isr()) {
        BaseType_t woken = pdFALSE;
        result = xEventGroupSetBitsFromISR(handle_of(flag), flags, &woken) == pdPASS
                     ? flags
                     : static_cast<uint32_t>(TavoFlagErrorResource);
        tavo_sync_yield_from_isr(woken);
    } else {
        result = xEventGroupSetBits(handle_of(flag), flags);
    }
    if(!(result & TavoFlagError) && (result & flags)) {
        tavo_event_loop_link_notify(&flag->event_loop_link, TavoEventLoopEventIn);
    }
    return result;
}

uint32_t tavo_event_flag_clear(TavoEventFlag* flag, uint32_t flags) {
    tavo_check(flag != nullptr);
    tavo_check(!(flags & ~tavo_event_flag_bits));
    TavoCriticalGuard guard;
    uint32_t result;
    if(tavo_port_is_isr()) {
        result = xEventGroupGetBitsFromISR(handle_of(flag));
        if(xEventGroupClearBitsFromISR(handle_of(flag), flags) != pdPASS) {
            result = TavoFlagErrorResource;
        }
    } else {
        result = xEventGroupClearBits(handle_of(flag), flags);
    }
    if(!(result & TavoFlagError) && (result & flags)) {
        tavo_event_loop_link_notify(&flag->event_loop_link, TavoEventLoopEventOut);
    }
    return result;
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
    const bool met = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
    if(!met) return tavo_sync_flag_wait_failure(timeout);
    tavo_sync_notify(&flag->event_loop_link, TavoEventLoopEventOut);
    return bits;
}
