// Host OS layer: std::thread, std::mutex and a one-signal sync object, as the firmware's
// adapters behave (a signal before the wait is remembered once).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lvgl.h"

namespace {
std::atomic<uint32_t> lock_count;
// Starts at 1 GiB, which lv_mem_monitor_core reports until a test sets another size.
std::atomic<size_t> largest_free{1u << 30};
const lv_thread_t* last_thread;

// The flag holds one signal, not a count: two signals before a wait release a single wait.
struct Sync {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
};
}  // namespace

extern "C" {

void lv_host_assert_failed(void) {
    fprintf(stderr, "LVGL Assert\n");
    abort();
}
uint32_t lv_host_lock_count(void) { return lock_count.load(); }
void lv_host_set_largest_free(size_t bytes) { largest_free = bytes; }
const lv_thread_t* lv_host_last_thread(void) { return last_thread; }

// Fills in just this field; the others keep what the caller had in them.
void lv_mem_monitor_core(lv_mem_monitor_t* mon_p) { mon_p->free_biggest_size = largest_free.load(); }

// Priority and stack size are recorded for tests to inspect through lv_host_last_thread but do not
// affect the host thread. last_thread keeps the caller's pointer, so the structure must outlive
// such a look.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* const name, lv_thread_prio_t prio,
                           void (*callback)(void*), size_t stack_size, void* user_data) {
    thread->name = name;
    thread->prio = prio;
    thread->stack_size = stack_size;
    auto* t = new std::thread(callback, user_data);
    t->detach();
    thread->impl = t;
    last_thread = thread;
    return LV_RESULT_OK;
}

// Threads are detached and can't be stopped from here, so a delete aborts the process.
lv_result_t lv_thread_delete(lv_thread_t*) {
    lv_host_assert_failed();
    return LV_RESULT_INVALID;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mutex->impl = new std::mutex;
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    // Counted before the lock is taken, so a caller still waiting is included.
    lock_count++;
    static_cast<std::mutex*>(mutex->impl)->lock();
    return LV_RESULT_OK;
}
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    static_cast<std::mutex*>(mutex->impl)->unlock();
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->impl = new Sync;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    auto* s = static_cast<Sync*>(sync->impl);
    std::unique_lock<std::mutex> l(s->m);
    // The condition covers both a signal that came before the wait and a spurious wake-up.
    s->cv.wait(l, [s] { return s->pending; });
    s->pending = false;
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    auto* s = static_cast<Sync*>(sync->impl);
    {
        // Setting the flag under the mutex keeps a signal from slipping in between a waiter's
        // check and its sleep.
        std::lock_guard<std::mutex> l(s->m);
        s->pending = true;
    }
    s->cv.notify_one();
    return LV_RESULT_OK;
}
lv_result_t lv_thread_sync_delete(lv_thread_sync_t*) { return LV_RESULT_OK; }

}  // extern "C"
