// Changes are counted; a save covers every change counted before it read the value. Waiters
// sleep on one flag the service raises after each save, in short slices, so that a raise that
// falls between another waiter's clear and its sleep costs a slice and no more.
#include "setting_save.h"

#include <cstdlib>

#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_kernel.h"

namespace {

constexpr uint32_t kEnded = 1;
constexpr uint32_t kSliceMs = 20;

bool covers(uint32_t covered, uint32_t ticket) {
    return static_cast<int32_t>(covered - ticket) >= 0;
}

}  // namespace

struct SettingSave {
    TavoEventFlag* ended;
    uint32_t requested;
    uint32_t covered;
    bool saved;
    SettingSaveCallback callback;
    void* callback_context;
};

SettingSave* setting_save_alloc(void) {
    auto* save = static_cast<SettingSave*>(calloc(1, sizeof(SettingSave)));
    tavo_check(save);
    save->ended = tavo_event_flag_alloc();
    return save;
}

uint32_t setting_save_request(SettingSave* save) {
    TavoCriticalGuard guard;
    return ++save->requested;
}

uint32_t setting_save_begin(SettingSave* save) {
    TavoCriticalGuard guard;
    return save->requested;
}

void setting_save_end(SettingSave* save, uint32_t covered, bool saved) {
    SettingSaveCallback callback = nullptr;
    void* context = nullptr;
    {
        TavoCriticalGuard guard;
        // Saves may end out of the order of their changes (two callers racing to the queue).
        if(covers(covered, save->covered)) {
            save->covered = covered;
            save->saved = saved;
        }
        callback = save->callback;
        context = save->callback_context;
    }
    tavo_event_flag_set(save->ended, kEnded);
    if(callback != nullptr) callback(context);
}

void setting_save_set_callback(SettingSave* save, SettingSaveCallback callback, void* context) {
    TavoCriticalGuard guard;
    save->callback = callback;
    save->callback_context = context;
}

SettingSaveResult setting_save_result(SettingSave* save, uint32_t ticket) {
    TavoCriticalGuard guard;
    if(!covers(save->covered, ticket)) return SettingSavePending;
    return save->saved ? SettingSaveDone : SettingSaveFailed;
}

SettingSaveResult setting_save_wait(SettingSave* save, uint32_t ticket, uint32_t timeout_ms) {
    const uint32_t start = tavo_get_tick();
    const uint32_t limit = tavo_ms_to_ticks(timeout_ms);
    SettingSaveResult result = setting_save_result(save, ticket);
    while(result == SettingSavePending) {
        const uint32_t waited = tavo_get_tick() - start;
        if(waited >= limit) break;
        tavo_event_flag_clear(save->ended, kEnded);
        // A save that ended before the clear raised the flag for nothing.
        result = setting_save_result(save, ticket);
        if(result != SettingSavePending) break;
        const uint32_t slice = tavo_ms_to_ticks(kSliceMs);
        tavo_event_flag_wait(save->ended, kEnded, TavoFlagWaitAny | TavoFlagNoClear,
            limit - waited < slice ? limit - waited : slice);
        result = setting_save_result(save, ticket);
    }
    return result;
}
