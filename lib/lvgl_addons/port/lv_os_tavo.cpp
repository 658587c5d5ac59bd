/*
 * Implements LVGL's operating-system layer on the runtime's threads, mutexes and thread flags, and
 * reports heap figures to LVGL's memory monitor. Most calls translate arguments and status codes.
 * Thread synchronisation has logic of its own: waiter and signaller share two fields, changed only
 * inside a critical section, and a thread flag does the waking.
 */
#include "lvgl.h"
#include "memmgr.h"
#include "tavo_crash.h"

namespace {

constexpr uint32_t lv_thread_sync_flag = 1;

// Adapts LVGL's callback, which returns nothing, to the runtime's entry signature. It reads the
// `lv_thread_t` on the new thread, so that struct must still exist when the thread starts running.
int32_t lv_thread_body(void* context) {
    lv_thread_t* thread = static_cast<lv_thread_t*>(context);
    thread->callback(thread->user_data);
    return 0;
}

lv_result_t lv_result_of(TavoStatus status) {
    return status == TavoStatusOk ? LV_RESULT_OK : LV_RESULT_INVALID;
}

} // namespace

// Indexed directly by LVGL's priority value, so the order has to follow LVGL's enum from lowest to
// highest. The range check in `lv_thread_init` keeps the index inside the five entries.
const TavoThreadPriority lv_prio_map[5] = {
    TavoThreadPriorityLowest, TavoThreadPriorityLow, TavoThreadPriorityNormal,
    TavoThreadPriorityHigh, TavoThreadPriorityHighest,
};

lv_result_t lv_thread_init(lv_thread_t* thread, const char* const name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    tavo_check(thread && callback);
    tavo_check(prio <= LV_THREAD_PRIO_HIGHEST);
    thread->callback = callback;
    thread->user_data = user_data;
    thread->tavo_thread = tavo_thread_alloc_ex(name, static_cast<uint32_t>(stack_size), lv_thread_body, thread);
    tavo_thread_set_priority(thread->tavo_thread, lv_prio_map[prio]);
    tavo_thread_start(thread->tavo_thread);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    tavo_check(thread);
    // LVGL threads are meant to live as long as the system; the crash call does not come back,
    // hence no return value.
    tavo_crash("TavoOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    tavo_check(mutex);
    mutex->tavo_mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    tavo_check(mutex);
    return lv_result_of(tavo_mutex_acquire(mutex->tavo_mutex, TavoWaitForever));
}

bool lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout) {
    tavo_check(mutex);
    return tavo_mutex_acquire(mutex->tavo_mutex, timeout) == TavoStatusOk;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    tavo_check(mutex);
    return lv_result_of(tavo_mutex_release(mutex->tavo_mutex));
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    tavo_check(sync);
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    tavo_check(sync);
    bool pending;
    {
        // Testing for a stored signal and registering as the waiter must be one step. A signal
        // falling between them would find no waiter and store itself, and this thread would then
        // sleep on a flag nobody sets.
        TavoCriticalGuard guard;
        pending = sync->sync_pending;
        sync->sync_pending = false;
        if(!pending) sync->sync_thread = tavo_thread_get_current_id();
    }
    if(pending) return LV_RESULT_OK;
    // A signal may arrive after the critical section but before this call; the flag is then
    // already set on this thread and the wait returns at once.
    const uint32_t flags = tavo_thread_flags_wait(lv_thread_sync_flag, TavoFlagWaitAny, TavoWaitForever);
    return (flags & TavoFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    tavo_check(sync);
    TavoThreadId waiting;
    {
        TavoCriticalGuard guard;
        waiting = sync->sync_thread;
        // Taking the waiter out means a second signal does not set its flag again but is stored
        // for the next wait. Several stored signals still release only one wait, as `sync_pending`
        // is a bool.
        sync->sync_thread = nullptr;
        if(waiting == nullptr) sync->sync_pending = true;
    }
    if(waiting) tavo_thread_flags_set(waiting, lv_thread_sync_flag);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    tavo_check(sync);
    return LV_RESULT_OK;
}

void lv_mem_monitor_core(lv_mem_monitor_t* mon_p) {
    // The figures describe the system heap as a whole, not LVGL's share. Other fields of the
    // struct are left as the caller passed them.
    mon_p->total_size = memmgr_get_total_heap();
    mon_p->free_size = memmgr_get_free_heap();
    mon_p->free_biggest_size = memmgr_heap_get_max_free_block();
}
