// lwIP's system interface on the runtime: time, the protection lock, semaphores, mutexes,
// mailboxes, threads, per-thread netconn semaphores and the core-thread checks.
#include "lwip/sys.h"

#include <cstdarg>
#include <cstring>

#include "lwip/mem.h"
#include "lwip/stats.h"
#include "tavo_crash.h"
#include "tavo_hal_random.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_string.h"
#include "tavo_thread.h"

// lwIP's thread handle. The heap record carries the entry function and its argument into the new
// thread, and sys_thread_body frees it once that function returns, so a handle may be used only
// while the function still runs.
struct SysThreadRecord {
    TavoThread* thread;
    lwip_thread_fn function;
    void* argument;
};

namespace {

constexpr uint32_t netconn_sem_slot = 0;
TavoMutex* sys_protection = nullptr;
TavoThread* sys_tcpip_thread = nullptr;

// lwIP passes 0 for an endless wait, while 0 ticks means no wait at all (see sys_mbox_trypost), so
// 0 becomes TavoWaitForever. Other values pass unchanged, one tick per millisecond: 250 ms becomes
// 250 ticks.
uint32_t sys_wait_ticks(u32_t timeout_ms) {
    return timeout_ms == 0 ? TavoWaitForever : timeout_ms;
}

int32_t sys_thread_body(void* context) {
    auto* record = static_cast<SysThreadRecord*>(context);
    record->function(record->argument);
    free(record);
    return 0;
}

// The thread object may only go once the kernel task is gone, which the scrubber reports.
void sys_thread_state(TavoThread* thread, TavoThreadState state, void*) {
    if(state == TavoThreadStateStopped) tavo_thread_free(thread);
}

}  // namespace

extern "C" {

// Initial sequence numbers, ports and transaction ids come from here: a peer must not be able
// to tell them from the time since boot.
uint32_t lwip_port_rand(void) {
    uint32_t value = 0;
    // A failed generator stops the system, because returning the initial 0 would hand out a
    // predictable number.
    if(!tavo_hal_random_fill(&value, sizeof(value))) tavo_crash("random number generator failed");
    return value;
}

u32_t sys_now(void) {
    return tavo_get_tick();
}

// Has to run once, before the first sys_arch_protect; a second call fails the check. The release
// function registered here may meet threads that never had a netconn semaphore, which
// sys_arch_netconn_sem_free handles by returning early.
void sys_init(void) {
    tavo_check(sys_protection == nullptr);
    sys_protection = tavo_mutex_alloc(TavoMutexTypeRecursive);
    tavo_thread_local_storage_set_release(sys_arch_netconn_sem_free);
}

// The mutex is recursive, so one thread may nest protected sections as long as it unprotects as
// often as it protects. The returned 1 is a mere token that sys_arch_unprotect ignores.
sys_prot_t sys_arch_protect(void) {
    tavo_check(tavo_mutex_acquire(sys_protection, TavoWaitForever) == TavoStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t) {
    tavo_check(tavo_mutex_release(sys_protection) == TavoStatusOk);
}

// The maximum count is 1, so signals do not add up: two signals before a wait let one wait
// through, and the next one blocks.
err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    tavo_check(sem != nullptr && count <= 1);
    *sem = tavo_semaphore_alloc(1, count);
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    tavo_semaphore_release(*sem);
}

// Success is reported as 1, not as the time waited. An endless wait may end only in success,
// whereas a timed wait reports any other status as SYS_ARCH_TIMEOUT.
u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout_ms) {
    TavoStatus status = tavo_semaphore_acquire(*sem, sys_wait_ticks(timeout_ms));
    if(timeout_ms == 0) tavo_check(status == TavoStatusOk);
    return status == TavoStatusOk ? 1 : SYS_ARCH_TIMEOUT;
}

void sys_sem_free(sys_sem_t* sem) {
    SYS_STATS_DEC(sem.used);
    tavo_semaphore_free(*sem);
    *sem = nullptr;
}

err_t sys_mutex_new(sys_mutex_t* mutex) {
    tavo_check(mutex != nullptr);
    *mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    tavo_check(tavo_mutex_acquire(*mutex, TavoWaitForever) == TavoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    tavo_check(tavo_mutex_release(*mutex) == TavoStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    SYS_STATS_DEC(mutex.used);
    tavo_mutex_free(*mutex);
    *mutex = nullptr;
}

// Each queue item has the size of one pointer, so a mailbox carries the addresses of messages, and
// the data behind them must stay valid until the receiver is done with it.
err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    tavo_check(mbox != nullptr && size > 0);
    *mbox = tavo_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    SYS_STATS_INC_USED(mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    tavo_check(tavo_message_queue_put(*mbox, &msg, TavoWaitForever) == TavoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    // With 0 ticks a full mailbox fails at once. The message was not taken then, so it remains the
    // caller's to free or retry.
    if(tavo_message_queue_put(*mbox, &msg, 0) == TavoStatusOk) return ERR_OK;
    SYS_STATS_INC(mbox.err);
    return ERR_MEM;
}

// The runtime's queue takes the interrupt path by itself.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    return sys_mbox_trypost(mbox, msg);
}

// msg may be null, in which case the message is taken off the queue and dropped. A timeout sets
// *msg to null, and an endless wait must succeed.
u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout_ms) {
    void* received = nullptr;
    TavoStatus status = tavo_message_queue_get(*mbox, &received, sys_wait_ticks(timeout_ms));
    if(timeout_ms == 0) {
        tavo_check(status == TavoStatusOk);
    } else if(status == TavoStatusErrorTimeout) {
        if(msg) *msg = nullptr;
        return SYS_ARCH_TIMEOUT;
    } else if(status != TavoStatusOk) {
        tavo_crash("sys_arch_mbox_fetch: unexpected error");
    }
    if(msg) *msg = received;
    return 1;
}

// Unlike sys_arch_mbox_fetch, success is 0 here, and any failure to get an item counts as an empty
// mailbox.
u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    void* received = nullptr;
    if(tavo_message_queue_get(*mbox, &received, 0) != TavoStatusOk) {
        if(msg) *msg = nullptr;
        return SYS_MBOX_EMPTY;
    }
    if(msg) *msg = received;
    return 0;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    SYS_STATS_DEC(mbox.used);
    tavo_message_queue_free(*mbox);
    *mbox = nullptr;
}

// The unnamed last parameter, lwIP's priority, is ignored, so the thread keeps the priority the
// runtime gave it.
sys_thread_t sys_thread_new(const char* name, lwip_thread_fn function, void* argument, int stack_size, int) {
    auto* record = static_cast<SysThreadRecord*>(malloc(sizeof(SysThreadRecord)));
    record->function = function;
    record->argument = argument;
    record->thread = tavo_thread_alloc_ex(name, static_cast<uint32_t>(stack_size), sys_thread_body, record);
    // The callback is set before the start, so that even a thread that ends at once is freed by
    // sys_thread_state.
    tavo_thread_set_state_callback(record->thread, sys_thread_state);
    tavo_thread_start(record->thread);
    return record;
}

sys_sem_t* sys_arch_netconn_sem_get(void) {
    return static_cast<sys_sem_t*>(tavo_thread_local_storage_pointer_get(netconn_sem_slot));
}

void sys_arch_netconn_sem_alloc(void) {
    // A repeated call keeps the thread's existing semaphore instead of leaking it.
    if(sys_arch_netconn_sem_get() != nullptr) return;
    auto* sem = static_cast<sys_sem_t*>(mem_malloc(sizeof(sys_sem_t)));
    LWIP_ASSERT("sem != NULL", sem != nullptr);
    err_t err = sys_sem_new(sem, 0);
    LWIP_ASSERT("err == ERR_OK", err == ERR_OK);
    LWIP_ASSERT("sem invalid", sys_sem_valid(sem));
    tavo_thread_local_storage_pointer_set(netconn_sem_slot, sem);
}

void sys_arch_netconn_sem_free(void) {
    sys_sem_t* sem = sys_arch_netconn_sem_get();
    if(sem == nullptr) return;
    sys_sem_free(sem);
    mem_free(sem);
    // Clearing the slot makes a second free harmless and lets a later alloc create a new
    // semaphore.
    tavo_thread_local_storage_pointer_set(netconn_sem_slot, nullptr);
}

void sys_mark_tcpip_thread(void) {
    sys_tcpip_thread = tavo_thread_get_current();
}

void sys_check_core_locking(void) {
    if(tavo_kernel_is_irq_or_masked()) tavo_crash("Function called from an ISR");
    // Until sys_mark_tcpip_thread has run there is no owner to compare with, so calls from any
    // thread pass.
    if(sys_tcpip_thread != nullptr && tavo_thread_get_current() != sys_tcpip_thread) {
        tavo_crash("Function called from wrong thread");
    }
}

void lwip_glue_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TavoString* text = tavo_string_alloc_vprintf(format, args);
    va_end(args);
    // Line ends are stripped because each text becomes a log entry of its own; a text of nothing
    // but "\r\n" ends up empty and is not logged.
    tavo_string_trim(text, "\r\n");
    if(!tavo_string_empty(text)) TAVO_LOG_D("LwipGlue", "%s", tavo_string_get_cstr(text));
    tavo_string_free(text);
}

}  // extern "C"
