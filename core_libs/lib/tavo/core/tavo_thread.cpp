/*
 * Wraps FreeRTOS tasks in objects that carry their own control block, settings, return code and
 * line-buffered output. Starting an object creates a static task inside it; the task body stores
 * the object in task-local slot 1, runs the callback, flushes the output and queues the object for
 * the scrubber. The scrubber thread deletes the kernel task and only then marks the object
 * Stopped, the state that join polls for and that the configuration setters demand.
 * tavo_thread_init has to create the doorbell before tavo_thread_scrub runs, and one thread must
 * run tavo_thread_scrub, or ended threads stay in Stopping.
 */
#include "tavo_thread.h"

#include <cstdlib>
#include <cstring>

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_hal_memory.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_port.h"
#include "tavo_semaphore.h"

#define TAG "TavoThread"

namespace {

constexpr BaseType_t tavo_thread_slot_user = 0;
TavoThreadLocalStorageRelease tavo_thread_user_slot_release = nullptr;
// Holds the TavoThread of a task started here and is empty for other tasks, which is how
// tavo_thread_get_current and tavo_thread_get_appid tell them apart.
constexpr BaseType_t tavo_thread_slot_thread = 1;
// Index 0 is the one the plain, non-indexed FreeRTOS notification calls work on, so thread flags
// keep an entry of their own.
constexpr UBaseType_t tavo_thread_flags_index = 1;
// Flags and error codes are returned through the same uint32_t, so setting or waiting for this bit
// is refused.
constexpr uint32_t tavo_thread_flags_error_bit = 0x80000000U;
// In bytes; tavo_thread_start divides by 4, so the largest stack is 65535 words.
constexpr size_t tavo_thread_stack_size_max = 262140;
constexpr uint32_t tavo_thread_join_poll_ticks = 2;
constexpr uint32_t tavo_thread_balance_delay_ms = 33;

// Ended threads wait for the scrubber in a list linked through themselves, so that ending never
// waits for room, and the scrubber borrows the priority of the most urgent of them until the list
// is empty, so that teardown never waits for lower-priority work to pause.
struct TavoThreadScrubList {
    // head and tail are both null when the list is empty. They, and the scrubber fields, are
    // written inside critical sections.
    TavoThread* head;
    TavoThread* tail;
    TaskHandle_t scrubber;
    // The priority the scrubber had when it registered itself, restored whenever the list runs
    // empty.
    UBaseType_t scrubber_priority;
    TavoSemaphore* doorbell;
};

TavoThreadScrubList tavo_thread_scrub_list;

// Settings, stack and object may change only while no kernel task uses them, and Stopped is stored
// after the task has been deleted.
void tavo_thread_check_stopped(TavoThread* thread) {
    tavo_check(thread != nullptr);
    tavo_check(thread->state == TavoThreadStateStopped);
}

// The callback runs on whichever thread makes the change: Starting on the caller of
// tavo_thread_start, Running and Stopping on the thread itself, Stopped on the scrubber. It
// therefore has to use its thread argument, not the current thread. The new state is already
// visible to other threads when it is called.
void tavo_thread_set_state(TavoThread* thread, TavoThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

TavoThread* tavo_thread_of(TavoThreadId thread_id) {
    return static_cast<TavoThread*>(
        pvTaskGetThreadLocalStoragePointer(static_cast<TaskHandle_t>(thread_id), tavo_thread_slot_thread));
}

// Decides whether a new thread starts with heap tracing on: in All mode it does, in Tree mode only
// if the creating thread is traced itself, otherwise it does not. Tree mode has no creator to ask
// until the kernel runs.
bool tavo_thread_trace_inherited() {
    switch(tavo_hal_memory_get_heap_track_mode()) {
    case TavoHalMemoryHeapTrackModeAll:
        return true;
    case TavoHalMemoryHeapTrackModeTree: {
        if(!tavo_kernel_is_running()) return false;
        TavoThread* creator = tavo_thread_get_current();
        return creator && creator->heap_trace_enabled;
    }
    default:
        return false;
    }
}

// The old text is freed before the new one is copied, so text must not point into the field's
// current string. A null text leaves the field null.
void tavo_thread_replace_text(char** field, const char* text) {
    free(*field);
    *field = text ? strdup(text) : nullptr;
}

// Standard output and input belong to threads: an interrupt has none, whichever task it
// interrupted.
TavoThread* tavo_thread_current_checked() {
    tavo_check(!tavo_port_is_isr());
    TavoThread* thread = tavo_thread_get_current();
    tavo_check(thread != nullptr);
    return thread;
}

// The callback runs on the thread that prints, and data is bounded by size: text passed straight
// from a caller need not end in a zero byte.
void tavo_thread_sink(TavoThread* thread, const char* data, size_t size) {
    if(thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        tavo_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

// The buffer is emptied only after the sink returns, so a write callback must not itself write to
// this thread's standard output.
void tavo_thread_flush(TavoThread* thread) {
    TavoString* buffer = thread->output.buffer;
    if(tavo_string_empty(buffer)) return;
    tavo_thread_sink(thread, tavo_string_get_cstr(buffer), tavo_string_size(buffer));
    tavo_string_reset(buffer);
}

// With value 0b101 and flags 0b110, one common bit satisfies the any form, but the all form fails
// because bit 1 is missing. Flags of 0 are met at once by wait_all and never without it.
bool tavo_thread_flags_met(uint32_t value, uint32_t flags, bool wait_all) {
    return wait_all ? (value & flags) == flags : (value & flags) != 0;
}

// Bits an earlier wait left set carry no pending notification, so a wait would not see them:
// they are looked at, and taken when they meet the wait, first.
bool tavo_thread_flags_take_present(uint32_t flags, bool wait_all, uint32_t clear, uint32_t* value) {
    // Reading and clearing have to be one step: a bit set by an interrupt between the two calls
    // would be cleared without appearing in the returned value.
    TavoCriticalGuard guard;
    *value = ulTaskNotifyValueClearIndexed(nullptr, tavo_thread_flags_index, 0);
    // On failure nothing is cleared, and *value still reports the bits that were seen.
    if(!tavo_thread_flags_met(*value, flags, wait_all)) return false;
    ulTaskNotifyValueClearIndexed(nullptr, tavo_thread_flags_index, clear);
    return true;
}

// Runs on the ending thread itself, after its callback and the user slot release, so memory freed
// by either no longer counts. A nonzero balance is logged as an error. The figure is read before
// tracing is switched off.
void tavo_thread_report_balance(TavoThread* thread) {
    tavo_delay_ms(tavo_thread_balance_delay_ms);
    thread->heap_size = memmgr_heap_get_thread_memory(thread);
    tavo_log_print_format(thread->heap_size ? TavoLogLevelError : TavoLogLevelInfo, TAG,
                          "%s allocation balance: %zu", thread->name ? thread->name : "Thread",
                          thread->heap_size);
    memmgr_heap_disable_thread_trace(thread);
}

// Never blocks. The scrubber may delete the calling task from here on, before it suspends itself.
void tavo_thread_hand_to_scrubber(TavoThread* thread) {
    TavoThreadScrubList& list = tavo_thread_scrub_list;
    TaskHandle_t scrubber;
    {
        TavoCriticalGuard guard;
        // The new entry becomes the tail, so its link has to be null or the scrubber would follow
        // a stale one.
        thread->scrub_next = nullptr;
        if(list.tail) {
            list.tail->scrub_next = thread;
        } else {
            list.head = thread;
        }
        list.tail = thread;
        scrubber = list.scrubber;
    }
    // Until the scrubber runs, its thread is busy starting the system and finds the list then.
    if(scrubber == nullptr) return;
    const UBaseType_t priority = uxTaskPriorityGet(nullptr);
    // The priority is only ever raised here; lowering it is left to the scrubber. The doorbell
    // rings after the raise: if the scrubber has emptied the list and lowered itself in between,
    // the ring wakes it for one more empty pass, which lowers it again.
    if(uxTaskPriorityGet(scrubber) < priority) vTaskPrioritySet(scrubber, priority);
    tavo_semaphore_release(list.doorbell);
}

// The next ended thread; with none left the scrubber's own priority comes back in the same
// critical section, so a thread that ends meanwhile finds it lowered and raises it again.
TavoThread* tavo_thread_scrub_take() {
    TavoThreadScrubList& list = tavo_thread_scrub_list;
    TavoCriticalGuard guard;
    TavoThread* thread = list.head;
    if(thread == nullptr) {
        vTaskPrioritySet(nullptr, list.scrubber_priority);
        return nullptr;
    }
    list.head = thread->scrub_next;
    // Without this the next ended thread would be linked behind one already taken and never be
    // found from head.
    if(list.head == nullptr) list.tail = nullptr;
    thread->scrub_next = nullptr;
    return thread;
}

// Runs on the scrubber. The control block lies inside the object, so the slot can still be read
// and cleared after vTaskDelete. Everything that touches the slot comes before Stopped is stored,
// because join returns on that state and its caller may then free or restart the object.
void tavo_thread_scrub_one(TavoThread* thread) {
    auto task = reinterpret_cast<TaskHandle_t>(thread);
    vTaskDelete(task);
    tavo_check(pvTaskGetThreadLocalStoragePointer(task, tavo_thread_slot_thread) == thread);
    vTaskSetThreadLocalStoragePointer(task, tavo_thread_slot_thread, nullptr);
    tavo_thread_set_state(thread, TavoThreadStateStopped);
}

// Entry point of each task made by tavo_thread_start; argument is the TavoThread. A FreeRTOS task
// function must not return, so the body ends by suspending itself until the scrubber deletes it.
void tavo_thread_body(void* argument) {
    auto* thread = static_cast<TavoThread*>(argument);
    tavo_check(thread != nullptr);
    tavo_check(pvTaskGetThreadLocalStoragePointer(nullptr, tavo_thread_slot_thread) == nullptr);
    // From here on tavo_thread_get_current finds the object, so this precedes the state callback
    // and the thread's own callback.
    vTaskSetThreadLocalStoragePointer(nullptr, tavo_thread_slot_thread, thread);

    tavo_check(thread->state == TavoThreadStateStarting);
    tavo_thread_set_state(thread, TavoThreadStateRunning);
    const bool traced = thread->heap_trace_enabled;
    if(traced) memmgr_heap_enable_thread_trace(thread);

    thread->ret = thread->callback(thread->context);

    // The release function is called only when this thread left a value in user slot 0, and while
    // slot 1 is still set, so it can ask for the current thread.
    if(tavo_thread_user_slot_release && pvTaskGetThreadLocalStoragePointer(nullptr, tavo_thread_slot_user)) {
        tavo_thread_user_slot_release();
    }
    // Service objects and their stacks come from the pool and are never freed or joined, so a
    // returning callback is treated as fatal.
    if(thread->is_service) tavo_crash("Service threads MUST NOT return");
    if(traced) tavo_thread_report_balance(thread);
    tavo_check(thread->state == TavoThreadStateRunning);
    // Sends a last line that had no line feed. It has to happen here because the output goes out
    // on the thread itself.
    tavo_thread_flush(thread);
    tavo_thread_set_state(thread, TavoThreadStateStopping);
    tavo_thread_hand_to_scrubber(thread);
    vTaskSuspend(nullptr);
    // Reached only if something resumes the suspended task before the scrubber deletes it.
    tavo_crash("You are doing it wrong");
}

} // namespace

void tavo_thread_init(void) {
    // Holds at most one token and starts empty. Several threads ending together may leave a single
    // ring, which is enough because the scrubber drains the whole list after each one.
    tavo_thread_scrub_list.doorbell = tavo_semaphore_alloc(1, 0);
}

TavoThread* tavo_thread_alloc(void) {
    auto* thread = static_cast<TavoThread*>(malloc(sizeof(TavoThread)));
    thread->output.buffer = tavo_string_alloc();
    thread->input.unread_buffer = tavo_string_alloc();
    thread->priority = TavoThreadPriorityNormal;
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        // Before the scheduler starts there is no creating thread to take an app id from.
        thread->appid = strdup("driver");
    } else {
        TavoThread* creator = tavo_thread_get_current();
        // The id is copied, so the new thread keeps it after its creator is freed.
        thread->appid = strdup(creator && creator->appid ? creator->appid : "unknown");
    }
    thread->heap_trace_enabled = tavo_thread_trace_inherited();
    return thread;
}

// Goes through the checked setters: a stack size of 0, above the maximum or not a multiple of 4
// fails a check.
TavoThread* tavo_thread_alloc_ex(const char* name, uint32_t stack_size, TavoThreadCallback callback, void* context) {
    TavoThread* thread = tavo_thread_alloc();
    tavo_thread_set_name(thread, name);
    tavo_thread_set_stack_size(thread, stack_size);
    tavo_thread_set_callback(thread, callback);
    tavo_thread_set_context(thread, context);
    return thread;
}

TavoThread* tavo_thread_alloc_service(const char* name, uint32_t stack_size, TavoThreadCallback callback,
                                      void* context) {
    // Same defaults as tavo_thread_alloc, but never freed: object and stack come from the pool.
    auto* thread = static_cast<TavoThread*>(memmgr_alloc_from_pool(sizeof(TavoThread)));
    TavoThread* defaults = tavo_thread_alloc();
    // The copy takes over the strings and buffers the defaults point to, so only the temporary
    // object itself is freed afterwards.
    memcpy(static_cast<void*>(thread), defaults, sizeof(TavoThread));
    free(defaults);
    thread->is_service = true;
    tavo_thread_set_name(thread, name);
    // Assigned directly, since tavo_thread_set_stack_size refuses services and would take the
    // stack from the heap.
    thread->stack_size = stack_size;
    thread->stack_buffer = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_size));
    tavo_thread_set_callback(thread, callback);
    tavo_thread_set_context(thread, context);
    return thread;
}

// Requires Stopped, since until then the kernel task may still use the stack and control block.
// Join a started thread first.
void tavo_thread_free(TavoThread* thread) {
    tavo_thread_check_stopped(thread);
    tavo_check(!thread->is_service);
    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    tavo_string_free(thread->output.buffer);
    tavo_string_free(thread->input.unread_buffer);
    free(thread);
}

void tavo_thread_set_name(TavoThread* thread, const char* name) {
    tavo_thread_check_stopped(thread);
    tavo_thread_replace_text(&thread->name, name);
}

void tavo_thread_set_appid(TavoThread* thread, const char* appid) {
    tavo_thread_check_stopped(thread);
    tavo_thread_replace_text(&thread->appid, appid);
}

void tavo_thread_set_stack_size(TavoThread* thread, size_t stack_size) {
    tavo_thread_check_stopped(thread);
    tavo_check(stack_size != 0 && stack_size <= tavo_thread_stack_size_max && stack_size % 4 == 0);
    tavo_check(!thread->is_service);
    // The old stack is replaced even when the size stays the same; its contents are not kept.
    free(thread->stack_buffer);
    thread->stack_buffer = static_cast<StackType_t*>(malloc(stack_size));
    thread->stack_size = stack_size;
}

void tavo_thread_set_callback(TavoThread* thread, TavoThreadCallback callback) {
    tavo_thread_check_stopped(thread);
    thread->callback = callback;
}

void tavo_thread_set_context(TavoThread* thread, void* context) {
    tavo_thread_check_stopped(thread);
    thread->context = context;
}

// Stored for the next start. A running thread changes its own priority with
// tavo_thread_set_current_priority, which leaves this field alone.
void tavo_thread_set_priority(TavoThread* thread, TavoThreadPriority priority) {
    tavo_thread_check_stopped(thread);
    tavo_check(priority <= TavoThreadPriorityIsr);
    thread->priority = priority;
}

void tavo_thread_set_state_callback(TavoThread* thread, TavoThreadStateCallback callback) {
    tavo_thread_check_stopped(thread);
    thread->state_callback = callback;
}

void tavo_thread_set_state_context(TavoThread* thread, void* context) {
    tavo_thread_check_stopped(thread);
    thread->state_context = context;
}

void tavo_thread_enable_heap_trace(TavoThread* thread) {
    tavo_thread_check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void tavo_thread_disable_heap_trace(TavoThread* thread) {
    tavo_thread_check_stopped(thread);
    thread->heap_trace_enabled = false;
}

// Callback and context are installed, removed and read together inside a critical section, so a
// signal never pairs a callback with another's context; the call itself runs outside it.
void tavo_thread_set_signal_callback(TavoThread* thread, TavoThreadSignalCallback callback, void* context) {
    tavo_check(thread != nullptr);
    // A running thread may change only its own handler; for other threads this works only while
    // they are stopped.
    tavo_check(thread->state == TavoThreadStateStopped || thread == tavo_thread_get_current());
    TavoCriticalGuard guard;
    thread->signal_callback = callback;
    thread->signal_context = context;
}

TavoThreadSignalCallback tavo_thread_get_signal_callback(TavoThread* thread) {
    tavo_check(thread != nullptr);
    TavoCriticalGuard guard;
    return thread->signal_callback;
}

// The handler runs on the caller's thread, not on the signalled one. Returns false when no handler
// is installed, otherwise what the handler returned.
bool tavo_thread_signal(TavoThread* thread, uint32_t signal, void* arg) {
    tavo_check(thread != nullptr);
    TavoThreadSignalCallback callback;
    void* context;
    {
        TavoCriticalGuard guard;
        callback = thread->signal_callback;
        context = thread->signal_context;
    }
    return callback != nullptr && callback(signal, arg, context);
}

void tavo_thread_start(TavoThread* thread) {
    tavo_thread_check_stopped(thread);
    tavo_check(thread->callback != nullptr && thread->stack_size != 0);
    // Set before the task exists: a new task of higher priority runs before xTaskCreateStatic
    // returns, and its body checks for Starting.
    tavo_thread_set_state(thread, TavoThreadStateStarting);
    TaskHandle_t task = xTaskCreateStatic(tavo_thread_body, thread->name ? thread->name : "",
                                          static_cast<uint32_t>(thread->stack_size / 4), thread,
                                          thread->priority, thread->stack_buffer, &thread->container);
    // The handle of a static task is the address of its control block. With container as the first
    // member this equals the object's address, which lets ids, handles and TavoThread pointers be
    // converted by a cast. Only addresses are compared, as the thread may have finished already.
    tavo_check(static_cast<void*>(task) == static_cast<void*>(thread));
}

// Polls every 2 ticks without a time limit and returns at once for a stopped thread. A thread
// joining itself would wait forever, so that fails a check, as does joining a service.
bool tavo_thread_join(TavoThread* thread) {
    tavo_check(thread != nullptr);
    tavo_check(!thread->is_service);
    tavo_check(thread != tavo_thread_get_current());
    while(thread->state != TavoThreadStateStopped) {
        tavo_delay_tick(tavo_thread_join_poll_ticks);
    }
    return true;
}

TavoThreadState tavo_thread_get_state(TavoThread* thread) {
    tavo_check(thread != nullptr);
    return static_cast<TavoThreadState>(thread->state);
}

TavoThreadId tavo_thread_get_id(TavoThread* thread) {
    tavo_check(thread != nullptr);
    return thread;
}

// The value is readable only once the thread is Stopped; a restart overwrites it when the callback
// returns again.
int32_t tavo_thread_get_return_code(TavoThread* thread) {
    tavo_thread_check_stopped(thread);
    return thread->ret;
}

TavoThreadId tavo_thread_get_current_id(void) {
    return xTaskGetCurrentTaskHandle();
}

// Null before any task exists and in tasks not started by tavo_thread_start. In an interrupt it
// gives the interrupted thread, so callers that care check for that first.
TavoThread* tavo_thread_get_current(void) {
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    return task ? tavo_thread_of(task) : nullptr;
}

const char* tavo_thread_get_name(TavoThreadId thread_id) {
    if(tavo_port_is_isr() || thread_id == nullptr) return nullptr;
    // Points into the task's control block, so it must not be used once the thread is gone.
    return pcTaskGetName(static_cast<TaskHandle_t>(thread_id));
}

// Tasks without a TavoThread count as "system"; a thread whose app id was set to null gives
// "unknown". The text belongs to the thread, so copy it to keep it.
const char* tavo_thread_get_appid(TavoThreadId thread_id) {
    if(tavo_port_is_isr() || thread_id == nullptr) return "system";
    TavoThread* thread = tavo_thread_of(thread_id);
    if(thread == nullptr) return "system";
    return thread->appid ? thread->appid : "unknown";
}

uint32_t tavo_thread_get_stack_space(TavoThreadId thread_id) {
    if(tavo_port_is_isr() || thread_id == nullptr) return 0;
    // The smallest free stack so far, not the current one, converted from words: 50 words give 200
    // bytes.
    return static_cast<uint32_t>(uxTaskGetStackHighWaterMark(static_cast<TaskHandle_t>(thread_id)) * 4);
}

void tavo_thread_set_current_priority(TavoThreadPriority priority) {
    tavo_check(priority <= TavoThreadPriorityIsr);
    vTaskPrioritySet(nullptr, priority);
}

void tavo_thread_yield(void) {
    tavo_check(!tavo_port_is_isr());
    taskYIELD();
}

void tavo_thread_local_storage_set_release(TavoThreadLocalStorageRelease release) {
    tavo_thread_user_slot_release = release;
}

void* tavo_thread_local_storage_pointer_get(uint32_t index) {
    // Slot 1 holds the TavoThread pointer, so only the user slot is open to callers.
    tavo_check(index == tavo_thread_slot_user);
    return pvTaskGetThreadLocalStoragePointer(nullptr, tavo_thread_slot_user);
}

void tavo_thread_local_storage_pointer_set(uint32_t index, void* value) {
    tavo_check(index == tavo_thread_slot_user);
    vTaskSetThreadLocalStoragePointer(nullptr, tavo_thread_slot_user, value);
}

// Sets bits in the target's flags and wakes it if it waits for them. An interrupt gets the earlier
// value with the new bits added. A thread gets the value read after the set, which may lack bits
// the target has already taken.
uint32_t tavo_thread_flags_set(TavoThreadId thread_id, uint32_t flags) {
    if(thread_id == nullptr || (flags & tavo_thread_flags_error_bit)) return TavoFlagErrorParameter;
    auto task = static_cast<TaskHandle_t>(thread_id);
    uint32_t previous = 0;
    if(tavo_port_is_isr()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyAndQueryIndexedFromISR(task, tavo_thread_flags_index, flags, eSetBits, &previous, &woken);
        portYIELD_FROM_ISR(woken);
        return previous | flags;
    }
    xTaskNotifyIndexed(task, tavo_thread_flags_index, flags, eSetBits);
    // Clearing no bits is used as a plain read of the flags.
    return ulTaskNotifyValueClearIndexed(task, tavo_thread_flags_index, 0);
}

// Returns the flags seen once the wait is met, or an error code. Unless TavoFlagNoClear is given,
// the awaited bits are cleared; other bits stay set. A timeout of 0 only looks and gives
// TavoFlagErrorResource on failure.
uint32_t tavo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(tavo_port_is_isr()) return TavoFlagErrorISR;
    if(flags & tavo_thread_flags_error_bit) return TavoFlagErrorParameter;
    const uint32_t clear = (options & TavoFlagNoClear) ? 0 : flags;
    const bool wait_all = options & TavoFlagWaitAll;
    uint32_t present = 0;
    if(tavo_thread_flags_take_present(flags, wait_all, clear, &present)) return present;
    const uint32_t start = tavo_get_tick();
    uint32_t remaining = timeout;
    uint32_t collected = 0;
    uint32_t result;
    for(;;) {
        uint32_t notified = 0;
        if(xTaskNotifyWaitIndexed(tavo_thread_flags_index, 0, clear, &notified, remaining) != pdTRUE) {
            result = timeout ? TavoFlagErrorTimeout : TavoFlagErrorResource;
            break;
        }
        // Awaited bits were cleared as they arrived and have to be remembered. Waiting for all of
        // 0x3, a first wake with 0x1 leaves collected at 0x1, and a second with 0x2 makes it 0x3.
        // Bits outside flags come from the latest wake only.
        collected = (collected & flags) | notified;
        if(tavo_thread_flags_met(collected, flags, wait_all)) return collected;
        if(timeout == 0) {
            result = TavoFlagErrorResource;
            break;
        }
        if(timeout != TavoWaitForever) {
            // Each wake uses up part of the timeout: after 30 of 100 ticks, 70 remain. Unsigned
            // subtraction keeps elapsed right when the tick counter wraps.
            const uint32_t elapsed = tavo_get_tick() - start;
            remaining = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
    // The bits collected on the way were cleared when they arrived: they go back.
    const uint32_t taken = collected & clear;
    if(taken) xTaskNotifyIndexed(xTaskGetCurrentTaskHandle(), tavo_thread_flags_index, taken, eSetBits);
    return result;
}

void tavo_thread_set_stdout_callback(TavoThreadStdoutWriteCallback callback, void* context) {
    TavoThread* thread = tavo_thread_current_checked();
    // Text already buffered belongs to the old callback, so it goes out before the switch.
    tavo_thread_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void tavo_thread_set_stdin_callback(TavoThreadStdinReadCallback callback, void* context) {
    TavoThread* thread = tavo_thread_current_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

// Null data or size 0 means flush and returns 0. Other text is buffered up to a line feed: "a\nb"
// sends "a\n" and keeps "b" until the next line feed, flush or end of the thread.
size_t tavo_thread_stdout_write(const char* data, size_t size) {
    TavoThread* thread = tavo_thread_current_checked();
    if(size == 0 || data == nullptr) {
        tavo_thread_flush(thread);
        return 0;
    }
    // A lone line feed (the formatter's last byte) ends the buffered line instead: the line
    // reaches the sink whole, so lines of two threads never interleave there.
    if(size > 1 && data[size - 1] == '\n') {
        // Earlier partial text has to go first to keep the order; the new text then skips the
        // buffer.
        tavo_thread_flush(thread);
        tavo_thread_sink(thread, data, size);
        return size;
    }
    for(size_t i = 0; i < size; i++) {
        tavo_string_push_back(thread->output.buffer, data[i]);
        if(data[i] == '\n') tavo_thread_flush(thread);
    }
    return size;
}

int tavo_thread_stdout_flush(void) {
    tavo_thread_flush(tavo_thread_current_checked());
    return 0;
}

// Takes unread characters first and asks the callback for the rest. With 3 unread and a size of 8,
// the callback may add up to 5 at buffer + 3; if it delivers 2, the result is 5. The callback
// receives the full timeout even when unread characters are there.
size_t tavo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    TavoThread* thread = tavo_thread_current_checked();
    TavoString* unread = thread->input.unread_buffer;
    const size_t buffered = tavo_string_size(unread) < size ? tavo_string_size(unread) : size;
    size_t delivered = 0;
    if(thread->input.read_callback && size > buffered) {
        delivered = thread->input.read_callback(buffer + buffered, size - buffered, timeout, thread->input.context);
    }
    memcpy(buffer, tavo_string_get_cstr(unread), buffered);
    tavo_string_right(unread, buffered);
    return buffered + delivered;
}

void tavo_thread_scrub(void) {
    TavoThreadScrubList& list = tavo_thread_scrub_list;
    {
        TavoCriticalGuard guard;
        // One scrubber only: a second would overwrite the handle and the priority to return to.
        tavo_check(list.scrubber == nullptr);
        list.scrubber = xTaskGetCurrentTaskHandle();
        list.scrubber_priority = uxTaskPriorityGet(nullptr);
    }
    // The list is drained before the first wait, because threads that ended before registration
    // rang no doorbell.
    for(;;) {
        while(TavoThread* thread = tavo_thread_scrub_take()) tavo_thread_scrub_one(thread);
        tavo_check(tavo_semaphore_acquire(list.doorbell, TavoWaitForever) == TavoStatusOk);
    }
}
