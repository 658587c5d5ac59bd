// Tasks, the scheduler, the tick and task notifications.
#include "kernel.hpp"

#include <cstdio>
#include <cstring>
#include <new>

namespace kern {
namespace {

// Host stack given to every context on top of the share that grows with the declared size.
constexpr size_t kHostStackMin = 256 * 1024;
// A task's declared stack binds in host bytes at this scale: every register saved, return address
// and pointer on the stack takes 8 bytes here against the device's 4. The address sanitizer's
// builds add red zones around every frame's locals, which take this much more.
constexpr size_t kHostStackScale = 2;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHostStackSanitizerBytes = 16 * 1024;
#else
constexpr size_t kHostStackSanitizerBytes = 0;
#endif
constexpr uint32_t kIdlePriority = tskIDLE_PRIORITY;

// The running task stays linked in its ready list, so select_next may well return the current
// task. Blocked and suspended tasks are in no ready list.
struct Kernel {
    bool initialised = false;
    bool started = false;
    bool starting = false;          // the first task has not cleared the start-up mask yet
    bool handing_over = false;      // the task-switch hook runs
    UBaseType_t suspended = 0;      // vTaskSuspendAll nesting
    // Ticks that arrived while the scheduler was suspended; xTaskResumeAll replays them.
    uint64_t pended_ticks = 0;
    // A switch is owed: it was asked for during suspension or by a notification from an interrupt.
    // context_switch clears it.
    bool yield_pending = false;
    uint64_t tick = 0;              // 64-bit tick; the API shows its low 32 bits
    // Source of the stamps that order waiters of equal priority by arrival.
    uint64_t wait_seq = 0;
    UBaseType_t task_count = 0;
    UBaseType_t next_number = 1;
    // Bit p is set exactly while ready[p] holds a task, so priorities must stay below 32.
    uint32_t ready_bits = 0;
    List ready[configMAX_PRIORITIES];
    List delayed;                   // blocked with a time-out, by deadline
    List all;                       // every live task
    Tcb *current = nullptr;         // before start: the most urgent task created so far
    Tcb *idle = nullptr;
    void (*switch_hook)(void *) = nullptr;
};

Kernel k;

void init_once() {
    if (k.initialised) return;
    // Set before the rest, so a kernel call made during this set-up would not start it over.
    k.initialised = true;
    for (auto &l : k.ready) l.init();
    k.delayed.init();
    k.all.init();
    k.tick = sim_clock_start_tick();
    timers_init();
}

// The priority picks the list, so t->prio must not change while the task is linked here;
// set_priority takes it out first.
void ready_push(Tcb *t) {
    k.ready[t->prio].push_back(&t->ready_node);
    k.ready_bits |= 1u << t->prio;
}

void ready_remove(Tcb *t) {
    // Lets callers pass a task that is not ready, such as a blocked one being deleted.
    if (!t->ready_node.linked()) return;
    k.ready[t->prio].remove(&t->ready_node);
    if (k.ready[t->prio].empty()) k.ready_bits &= ~(1u << t->prio);
}

// Finds the highest set bit and takes the front of that list without unlinking it. For ready_bits
// 0b100101, clz is 26 and p is 31 - 26 = 5. The zero test comes first because __builtin_clz(0) is
// undefined.
Tcb *select_next() {
    if (!k.ready_bits) return nullptr;
    unsigned p = 31u - unsigned(__builtin_clz(k.ready_bits));
    return KOWNER(k.ready[p].first(), Tcb, ready_node);
}

// Keeps the list sorted by inserting before the first strictly later deadline, so equal deadlines
// stay in arrival order. A new 20 among 10, 20, 30 goes just before the 30; with no later entry,
// pos stays at the head and the task is appended.
void delayed_insert(Tcb *t) {
    Node *pos = &k.delayed.head;
    for (Node *n = k.delayed.head.next; n != &k.delayed.head; n = n->next) {
        if (KOWNER(n, Tcb, delay_node)->deadline > t->deadline) {
            pos = n;
            break;
        }
    }
    k.delayed.insert_before(pos, &t->delay_node);
}

uint64_t next_deadline() {
    Node *n = k.delayed.first();
    return n ? KOWNER(n, Tcb, delay_node)->deadline : kNever;
}

uint64_t now_us() { return sim_clock_now_ns() / 1000; }

// One time stamp closes the outgoing task's slice and opens the incoming one's, so no time is lost
// between them. from is null for the very first task.
void account_switch(Tcb *from, Tcb *to) {
    uint64_t us = now_us();
    if (from) from->run_time_us += us - from->switched_in_us;
    to->switched_in_us = us;
}

// Lowers the recorded minimum of free words and never raises it. With 4-byte words, 512 declared
// and 1500 bytes used leave (2048 - 1500) / 4 = 137; use beyond the declared size counts as 0. A
// deleted task has no context and keeps its last figure.
void refresh_hwm(Tcb *t) {
    if (!t->ctx) return;
    uint64_t declared = uint64_t(t->stack_words) * sizeof(StackType_t);
    uint64_t used = sim_ctx_stack_used(t->ctx);
    uint32_t words = used >= declared ? 0 : uint32_t((declared - used) / sizeof(StackType_t));
    if (words < t->hwm_words) t->hwm_words = words;
}

// Makes the most urgent ready task current and returns it. The task-switch hook runs with the
// kernel's mask raised, as in the port's switch handler. Interrupts that come up as the mask
// drops may ready tasks without asking for a switch (a tick or a give judges them against the
// outgoing task, still current), so the choice is made again until it stands.
Tcb *hand_over(Tcb *prev) {
    Tcb *next = select_next();
    if (k.switch_hook) {
        // While this is set, context_switch ignores switch requests, so the hand-over cannot be
        // entered a second time from within.
        k.handing_over = true;
        for (;;) {
            uint32_t mask = sim_cpu_raise_basepri(SIM_KERNEL_MASK_LEVEL);
            // Called again for each new choice, so the last call names the task that really runs.
            k.switch_hook(next);
            sim_cpu_set_basepri(mask);
            Tcb *again = select_next();
            if (again == next) break;
            next = again;
        }
        k.handing_over = false;
    }
    if (next != prev) account_switch(prev, next);
    // Changed only after the choice stands; until then the priority comparisons still see the
    // outgoing task.
    k.current = next;
    return next;
}

// The core's switch hook: run the most urgent ready task.
void context_switch() {
    if (k.handing_over) return;  // the hand-over under way chooses again
    if (k.suspended) {
        // The request is remembered, and xTaskResumeAll carries it out.
        k.yield_pending = true;
        return;
    }
    k.yield_pending = false;
    Tcb *next = select_next();
    Tcb *prev = k.current;
    if (!next || next == prev) return;
    next = hand_over(prev);
    // The repeated choice may have come back to prev, and then its context simply goes on.
    if (next != prev) sim_ctx_switch(next->ctx);
}

void step_ticks(uint32_t ticks) {
    // Strictly less, because skipped ticks wake nobody: the tick on which a deadline falls must go
    // through xTaskIncrementTick. At tick 100 with a deadline of 110, at most 9 ticks may be
    // skipped.
    KASSERT(k.tick + ticks < next_deadline(), "tick step past a time-out");
    k.tick += ticks;
}

void task_entry(void *arg) {
    auto *t = static_cast<Tcb *>(arg);
    // Kernel calls made before the start leave the interrupt mask raised. The first task to run
    // drops it here, once it is on its own stack.
    if (k.starting) {
        k.starting = false;
        sim_cpu_set_basepri(0);
    }
    t->code(t->param);
    fail(__FILE__, __LINE__, "task function returned");
}

// Unlinks the task from whichever ready, delay and wait lists hold it. The state is left for the
// caller to set.
void remove_from_lists(Tcb *t) {
    ready_remove(t);
    if (t->delay_node.linked()) k.delayed.remove(&t->delay_node);
    if (t->waiting_on) {
        t->waiting_on->remove(&t->wait_node);
        t->waiting_on = nullptr;
    }
}

bool is_task(const Tcb *t) { return t && t->magic == kTaskMagic; }

// Deleted tasks keep their control block readable (names, thread-local pointers).
Tcb *task_any(TaskHandle_t h) {
    // A null handle means the current task, which may itself be null before any task exists; the
    // assertion catches that.
    auto *t = reinterpret_cast<Tcb *>(h);
    if (!t) t = k.current;
    KASSERT(t && (t->magic == kTaskMagic || t->magic == kTaskDeadMagic), "invalid task handle");
    return t;
}

uint8_t notify_index(UBaseType_t index) {
    KASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES, "notification index out of range");
    return uint8_t(index);
}

// Applies a notification; false for eSetValueWithoutOverwrite onto a pending one.
bool notify_apply(Tcb *t, uint8_t i, uint32_t value, eNotifyAction action, uint32_t *previous) {
    // Filled in before the action, so the caller gets the old value even when the notification is
    // refused.
    if (previous) *previous = t->notify_value[i];
    uint8_t was = t->notify_state[i];
    switch (action) {
        case eNoAction: break;
        case eSetBits: t->notify_value[i] |= value; break;
        case eIncrement: ++t->notify_value[i]; break;
        case eSetValueWithOverwrite: t->notify_value[i] = value; break;
        case eSetValueWithoutOverwrite:
            // Refused without touching value or state, so the pending notification survives as it
            // was.
            if (was == kReceived) return false;
            t->notify_value[i] = value;
            break;
        default: fail(__FILE__, __LINE__, "unknown notify action");
    }
    // Set even for eNoAction, which is what lets the stream buffers use a notification as a bare
    // wake-up.
    t->notify_state[i] = kReceived;
    // Only a task waiting on this very index is woken; one blocked for another reason finds the
    // notification pending later.
    if (was == kWaiting) unblock(t, Wake::Event);
    return true;
}

}  // namespace

// ================================================================ shared internals

void fail(const char *file, int line, const char *what) {
    fprintf(stderr, "kernel: %s (%s:%d)\n", what, file, line);
    // Flushed now because neither the assert hook nor the halt can be counted on to write the
    // message out.
    fflush(stderr);
    vAssertCalled(file, line);
    sim_cpu_halt(3);
}

void enter() {
    init_once();
    // Before the start, each entry raises the mask and leaves it up, so interrupts at or below the
    // kernel's level stay out until task_entry clears it for the first task.
    if (!k.started) sim_cpu_raise_basepri(SIM_KERNEL_MASK_LEVEL);
    sim_cpu_preempt();
}

void enter_task_api() {
    enter();
    KASSERT(!sim_cpu_in_interrupt(), "kernel call from an interrupt needs its FromISR form");
}

// Each condition guards the switch that must follow. With the scheduler suspended, for example,
// context_switch would only note the request, and the caller would run on while marked Blocked.
void check_can_block() {
    KASSERT(!sim_cpu_in_interrupt(), "blocking call from an interrupt");
    KASSERT(k.started, "blocking call before the scheduler started");
    KASSERT(!sim_cpu_primask() && sim_cpu_basepri() == 0, "blocking call with interrupts masked");
    KASSERT(k.suspended == 0, "blocking call with the scheduler suspended");
}

bool started() { return k.started; }
bool in_isr() { return sim_cpu_in_interrupt(); }
Tcb *current() { return k.current; }
uint64_t tick_now() { return k.tick; }

Tcb *task_or_self(TaskHandle_t h) {
    auto *t = reinterpret_cast<Tcb *>(h);
    if (!t) t = k.current;
    // Deleted tasks are rejected here, unlike in task_any.
    KASSERT(is_task(t), "invalid task handle");
    return t;
}

// portMAX_DELAY means no time-out. Other deadlines are absolute 64-bit ticks, so they stay
// comparable when the 32-bit count shown by the API wraps.
uint64_t deadline_after(TickType_t ticks) { return ticks == portMAX_DELAY ? kNever : k.tick + ticks; }

// The reverse of deadline_after: deadline 1050 at tick 1020 gives 30, a deadline reached or passed
// gives 0, and kNever maps back to portMAX_DELAY so a renewed wait stays endless.
TickType_t ticks_left(uint64_t deadline) {
    if (deadline == kNever) return portMAX_DELAY;
    return deadline > k.tick ? TickType_t(deadline - k.tick) : 0;
}

// Moves the caller from its ready list to the given wait list, if there is one, and to the delay
// list, then switches away. It comes back after unblock has made the task ready, and returns the
// reason recorded there.
Wake block_current(List *wait_list, uint64_t deadline) {
    check_can_block();
    Tcb *me = k.current;
    ready_remove(me);
    me->state = State::Blocked;
    me->wake = Wake::None;
    if (wait_list) {
        me->waiting_on = wait_list;
        me->wait_seq = ++k.wait_seq;
        wait_list->push_back(&me->wait_node);
    }
    me->deadline = deadline;
    // An endless wait stays out of the delay list, so next_deadline does not see it.
    if (deadline != kNever) delayed_insert(me);
    // Requested only after all the lists are updated, since other tasks run from here on and may
    // wake this one.
    sim_cpu_request_switch();
    sim_cpu_preempt();
    KASSERT(me->state == State::Ready, "blocked task resumed");
    return me->wake;
}

// Takes the task off the delay and wait lists together, so an event cancels the time-out and a
// time-out cancels the wait. Tasks that are not Blocked are ignored, so whichever comes second
// cannot overwrite the reason. No switch is made; the caller decides on that.
void unblock(Tcb *t, Wake why) {
    if (t->state != State::Blocked) return;
    remove_from_lists(t);
    t->deadline = kNever;
    t->wake = why;
    t->state = State::Ready;
    ready_push(t);
}

// Scans the whole list because it is kept in arrival order and priorities can change during a
// wait. Among waiters of priority 2 (stamp 7), 5 (stamp 9) and 5 (stamp 8), the last one wins.
// Returns null if nobody waits.
Tcb *wake_first(List *wait_list) {
    Tcb *best = nullptr;
    for (Node *n = wait_list->head.next; n != &wait_list->head; n = n->next) {
        Tcb *t = KOWNER(n, Tcb, wait_node);
        if (!best || t->prio > best->prio || (t->prio == best->prio && t->wait_seq < best->wait_seq)) best = t;
    }
    if (best) unblock(best, Wake::Event);
    return best;
}

// An empty list gives 0, the same as a single waiter of priority 0.
UBaseType_t top_waiter_priority(List *wait_list) {
    UBaseType_t p = 0;
    for (Node *n = wait_list->head.next; n != &wait_list->head; n = n->next) {
        UBaseType_t q = KOWNER(n, Tcb, wait_node)->prio;
        if (q > p) p = q;
    }
    return p;
}

// Strictly greater: a task of equal priority does not preempt, and before the start nothing does.
bool outranks_current(const Tcb *t) { return t && k.started && k.current && t->prio > k.current->prio; }

// Unlike kern_yield_current, this leaves the ready lists alone, so a preempted caller keeps its
// place among its equals.
void yield_if(bool needed) {
    if (!needed) return;
    sim_cpu_request_switch();
    sim_cpu_preempt();
}

// A ready task is unlinked while the old priority still names its list, then joins the back of the
// new one. For a blocked task only the number changes, as wait lists are not sorted by priority.
void set_priority(Tcb *t, UBaseType_t prio) {
    if (t->prio == prio) return;
    bool queued = t->ready_node.linked();
    if (queued) ready_remove(t);
    t->prio = prio;
    if (queued) ready_push(t);
}

}  // namespace kern

using namespace kern;

// ================================================================ tasks

extern "C" TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char *name, uint32_t stack_words, void *param,
                                          UBaseType_t priority, StackType_t *stack, StaticTask_t *buffer) {
    enter_task_api();
    KASSERT(code && stack && buffer, "task creation without code, stack or control block");
    KASSERT(priority < configMAX_PRIORITIES, "task priority out of range");
    // Built in the caller's memory, which must stay valid even after deletion because task_any
    // still reads it.
    auto *t = new (buffer) Tcb{};
    t->prio = t->base_prio = priority;
    t->stack = stack;
    t->stack_words = stack_words;
    // Starts at the full size and can only fall as use is measured.
    t->hwm_words = stack_words;
    t->code = code;
    t->param = param;
    t->deadline = kNever;
    t->number = k.next_number++;
    // The block was zeroed, so the untouched last byte ends a name that had to be cut.
    if (name) strncpy(t->name, name, sizeof t->name - 1);
    t->ctx = sim_ctx_create(task_entry, t, kHostStackMin + 2 * size_t(stack_words) * sizeof(StackType_t));
    // Fails before the magic is set or a list is touched, so there is nothing to undo.
    if (!t->ctx) return nullptr;
    // With 4-byte words, 512 words give a limit of 2 * 512 * 4 = 4096 host bytes, plus the
    // sanitizer's allowance.
    sim_ctx_set_stack_limit(t->ctx,
                            kHostStackScale * size_t(stack_words) * sizeof(StackType_t) + kHostStackSanitizerBytes);
    t->magic = kTaskMagic;
    t->state = State::Ready;
    k.all.push_back(&t->all_node);
    ++k.task_count;
    ready_push(t);
    if (!k.started) {
        // Among equals the latest one created takes over. This is provisional: the start picks its
        // first task from the ready lists.
        if (!k.current || k.current->prio <= priority) k.current = t;
        return reinterpret_cast<TaskHandle_t>(t);
    }
    // A more urgent new task may run before its creator gets the handle back.
    yield_if(outranks_current(t));
    return reinterpret_cast<TaskHandle_t>(t);
}

extern "C" void vTaskDelete(TaskHandle_t handle) {
    enter_task_api();
    Tcb *t = task_or_self(handle);
    KASSERT(t != k.idle, "the idle task cannot be deleted");
    KASSERT(reinterpret_cast<TaskHandle_t>(t) != xTimerGetTimerDaemonTaskHandle(), "the timer task cannot be deleted");
    bool self = t == k.current && k.started;
    // Deleting oneself means switching away for good, so it needs the same conditions as blocking.
    if (self) check_can_block();
    // The last chance to measure the stack, as the context is detached below.
    refresh_hwm(t);
    remove_from_lists(t);
    k.all.remove(&t->all_node);
    --k.task_count;
    t->state = State::Deleted;
    t->magic = kTaskDeadMagic;
    sim_ctx_t *ctx = t->ctx;
    t->ctx = nullptr;
    if (!self) {
        // Only possible before the start, where current is provisional; it becomes null if no task
        // is left.
        if (t == k.current) k.current = select_next();  // before start
        sim_ctx_destroy(ctx);
        return;
    }
    // A task cannot destroy the stack it is running on, so it hands over and leaves its context
    // through sim_ctx_exit.
    sim_ctx_exit(hand_over(t)->ctx);
}

extern "C" void vTaskSuspend(TaskHandle_t handle) {
    enter_task_api();
    Tcb *t = task_or_self(handle);
    KASSERT(t == k.current, "only the calling task can suspend itself");
    check_can_block();
    // The task ends up in no ready, delay or wait list, and unblock ignores the Suspended state,
    // so being resumed after the switch is an error.
    ready_remove(t);
    t->state = State::Suspended;
    sim_cpu_request_switch();
    sim_cpu_preempt();
    fail(__FILE__, __LINE__, "suspended task resumed");
}

extern "C" void vTaskDelay(TickType_t ticks) {
    enter_task_api();
    if (ticks == 0) {
        vPortYield();
        return;
    }
    // Without a wait list only the deadline ends the delay: 5 ticks from tick 100 wake the task at
    // tick 105.
    block_current(nullptr, deadline_after(ticks));
}

extern "C" void vTaskPrioritySet(TaskHandle_t handle, UBaseType_t priority) {
    enter_task_api();
    Tcb *t = task_or_self(handle);
    KASSERT(priority < configMAX_PRIORITIES, "task priority out of range");
    // While a mutex lends it a higher priority, only the base changes (unless raised above it).
    bool inherited = t->prio != t->base_prio;
    t->base_prio = priority;
    // With base 2 and a lent priority of 6, setting 4 changes the base alone, while setting 8
    // raises both.
    if (!inherited || priority > t->prio) set_priority(t, priority);
    if (!k.started) return;
    // Looks at all ready tasks rather than just t, because lowering the caller's own priority may
    // leave some other task on top.
    Tcb *top = select_next();
    yield_if(top && top != k.current && top->prio > k.current->prio);
}

// Returns the effective priority, including one lent by a mutex.
extern "C" UBaseType_t uxTaskPriorityGet(TaskHandle_t handle) {
    enter_task_api();
    return task_or_self(handle)->prio;
}

extern "C" UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t handle) {
    enter();
    return task_or_self(handle)->prio;
}

extern "C" eTaskState eTaskGetState(TaskHandle_t handle) {
    enter();
    Tcb *t = task_any(handle);
    if (t->magic == kTaskDeadMagic) return eDeleted;
    // Tested before the state field, because a running task is stored as Ready. Before the start,
    // the current task is reported as ready.
    if (t == k.current && k.started) return eRunning;
    switch (t->state) {
        case State::Ready: return eReady;
        case State::Blocked: return eBlocked;
        case State::Suspended: return eSuspended;
        default: return eDeleted;
    }
}

extern "C" uint8_t *pxTaskGetStackStart(TaskHandle_t handle) {
    enter();
    return reinterpret_cast<uint8_t *>(task_any(handle)->stack);
}

extern "C" char *pcTaskGetName(TaskHandle_t handle) {
    enter();
    return task_any(handle)->name;
}

extern "C" UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t handle) {
    enter();
    Tcb *t = task_any(handle);
    // Measured on request, so the mark is up to date as of this call.
    refresh_hwm(t);
    return t->hwm_words;
}

extern "C" void *pvTaskGetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index) {
    enter();
    KASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS, "thread-local index out of range");
    return task_any(handle)->tls[index];
}

extern "C" void vTaskSetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index, void *value) {
    enter();
    KASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS, "thread-local index out of range");
    task_any(handle)->tls[index] = value;
}

extern "C" TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    // Before the start this returns the provisional current task, or null if none has been
    // created.
    init_once();
    return reinterpret_cast<TaskHandle_t>(k.current);
}

extern "C" TaskHandle_t xTaskGetIdleTaskHandle(void) { return reinterpret_cast<TaskHandle_t>(k.idle); }

extern "C" UBaseType_t uxTaskGetNumberOfTasks(void) { return k.task_count; }

extern "C" UBaseType_t uxTaskGetSystemState(TaskStatus_t *status, UBaseType_t count, uint32_t *total_run_time) {
    enter();
    // All or nothing: an array too small for every live task gets no entries.
    if (count < k.task_count) return 0;
    UBaseType_t n = 0;
    uint64_t us = now_us();
    for (Node *node = k.all.head.next; node != &k.all.head; node = node->next) {
        Tcb *t = KOWNER(node, Tcb, all_node);
        refresh_hwm(t);
        TaskStatus_t &s = status[n++];
        s.xHandle = reinterpret_cast<TaskHandle_t>(t);
        s.pcTaskName = t->name;
        s.xTaskNumber = t->number;
        s.eCurrentState = eTaskGetState(s.xHandle);
        s.uxCurrentPriority = t->prio;
        s.uxBasePriority = t->base_prio;
        // run_time_us is updated only at a switch, so the running task's open slice is added. With
        // 1000 stored, switched in at 5000 and now 5300, the result is 1300.
        uint64_t run = t->run_time_us + (t == k.current && k.started ? us - t->switched_in_us : 0);
        // Microseconds cut to 32 bits, which wrap after about 71 minutes.
        s.ulRunTimeCounter = uint32_t(run);
        s.pxStackBase = t->stack;
        // The last word of the stack; a stack of 0 words stays at its base instead of wrapping
        // below it.
        s.pxTopOfStack = t->stack + (t->stack_words ? t->stack_words - 1 : 0);
        s.pxEndOfStack = s.pxTopOfStack;
        s.usStackHighWaterMark = t->hwm_words;
    }
    if (total_run_time) *total_run_time = uint32_t(us);
    return n;
}

// ================================================================ scheduler

namespace {

// True when the idle task is running and is the only ready task: bit 0 alone is set, and its list
// holds one entry.
bool core_idle() { return k.suspended == 0 && k.ready_bits == 1u && k.ready[0].count == 1 && k.current == k.idle; }

[[noreturn]] void idle_task(void *) {
    for (;;) {
        sim_cpu_preempt();
#if configIDLE_SHOULD_YIELD
        // Lets other tasks of the idle priority run without waiting for the next tick.
        if (k.ready[0].count > 1) vPortYield();
#endif
#if configUSE_IDLE_HOOK
        vApplicationIdleHook();
#endif
        uint64_t next = next_deadline();
        // No deadline counts as the largest value and one already passed as 0, which avoids an
        // unsigned wrap. The next step clamps the result to the tick type.
        uint64_t left = next == kNever ? UINT64_MAX : next > k.tick ? next - k.tick : 0;
        TickType_t expected = left >= portMAX_DELAY ? portMAX_DELAY : TickType_t(left);
        vPortSuppressTicksAndSleep(expected);
        // Checked again because a task may have become ready during the port's sleep. One tick is
        // held back so that the deadline's own tick is counted normally: 10 expected ticks allow a
        // wait of 9.
        if (core_idle()) sim_cpu_idle_wait(next == kNever ? SIM_IDLE_FOREVER : expected ? expected - 1 : 0);
    }
}

}  // namespace

// Returns only if the idle task or the timer task could not be set up; otherwise control passes to
// the first task for good.
extern "C" void vTaskStartScheduler(void) {
    enter_task_api();
    KASSERT(!k.started, "scheduler started twice");
    StaticTask_t *tcb = nullptr;
    StackType_t *stack = nullptr;
    uint32_t words = 0;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    if (!tcb || !stack) return;
    // The scheduler is not started yet, so creating the task only queues it and switches nowhere.
    k.idle = reinterpret_cast<Tcb *>(xTaskCreateStatic(idle_task, "(-_-)", words, nullptr, kIdlePriority, stack, tcb));
    if (!k.idle) return;
    timers_create_task();
    if (!xTimerGetTimerDaemonTaskHandle()) return;

    // SysTick at the tick rate of the current core clock, lowest urgency, as the device port does.
    sim_systick_set_priority(SIM_PRIO_LEVELS - 1);
    // Stopped while the reload value and the count are set, then enabled as the last step.
    sim_systick_set_ctrl(0);
    // SysTick counts reload + 1 cycles per period: a 1 MHz clock at 1000 ticks per second needs
    // 999.
    sim_systick_set_load(sim_cpu_core_clock_hz() / configTICK_RATE_HZ - 1);
    sim_systick_clear_val();
    sim_systick_set_ctrl(SIM_SYSTICK_ENABLE | SIM_SYSTICK_TICKINT | SIM_SYSTICK_CLKSOURCE);
    sim_systick_set_skip_hook(step_ticks);
    sim_cpu_set_switch_hook(context_switch);

    // Set once both tasks and the hooks are in place; from here on enter no longer raises the
    // mask.
    k.started = true;
    k.starting = true;
    vPortResetCriticalNesting();
    // The start-up context is no task, so prev is null and no run time is charged to it.
    sim_ctx_switch(hand_over(nullptr)->ctx);
    fail(__FILE__, __LINE__, "the start-up context was resumed");
}

extern "C" BaseType_t xTaskGetSchedulerState(void) {
    if (!k.started) return taskSCHEDULER_NOT_STARTED;
    return k.suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

extern "C" void vTaskSuspendAll(void) {
    enter();
    // Interrupts go on while this is above 0, but ticks are only counted up and switches only
    // noted.
    ++k.suspended;
}

extern "C" BaseType_t xTaskResumeAll(void) {
    enter();
    KASSERT(k.suspended > 0, "xTaskResumeAll without vTaskSuspendAll");
    // Only the outermost resume goes further, and before the start there is nothing to catch up
    // on.
    if (--k.suspended || !k.started) return pdFALSE;
    // The nesting count is already 0, so each call really advances the tick instead of pending it
    // again. Replaying them singly expires the deadlines in order.
    while (k.pended_ticks) {
        --k.pended_ticks;
        if (xTaskIncrementTick()) k.yield_pending = true;
    }
    if (!k.yield_pending) return pdFALSE;
    sim_cpu_request_switch();
    sim_cpu_preempt();
    return pdTRUE;
}

extern "C" TickType_t xTaskGetTickCount(void) {
    enter_task_api();
    return TickType_t(k.tick);
}

extern "C" TickType_t xTaskGetTickCountFromISR(void) {
    enter();
    return TickType_t(k.tick);
}

// Advances time by one tick and expires time-outs. It only reports whether a switch is wanted;
// making it is up to the caller.
extern "C" BaseType_t xTaskIncrementTick(void) {
    init_once();
    if (!k.started) return pdFALSE;
    if (k.suspended) {
        ++k.pended_ticks;
        return pdFALSE;
    }
    ++k.tick;
    bool sw = false;
    while (Node *n = k.delayed.first()) {
        Tcb *t = KOWNER(n, Tcb, delay_node);
        // The list is sorted, so the first later deadline ends the search. At tick 105, deadlines
        // of 105, 105 and 108 wake two tasks.
        if (t->deadline > k.tick) break;
        unblock(t, Wake::Timeout);
        if (t->prio > k.current->prio) sw = true;
    }
#if configUSE_TIME_SLICING
    Tcb *cur = k.current;
    // The current task may have left its ready list while its switch is still to come, and then it
    // must not be queued again.
    if (cur->ready_node.linked() && k.ready[cur->prio].count > 1) {
        k.ready[cur->prio].remove(&cur->ready_node);  // round robin among equals
        k.ready[cur->prio].push_back(&cur->ready_node);
        sw = true;
    }
#endif
#if configUSE_TICK_HOOK
    vApplicationTickHook();
#endif
    // Passes on a switch still owed, for instance after an interrupt's notification whose woken
    // flag was ignored.
    if (k.yield_pending) sw = true;
    return sw ? pdTRUE : pdFALSE;
}

extern "C" void vTaskStepTick(TickType_t ticks) { step_ticks(ticks); }

extern "C" void vPortSetTaskSwitchHook(void (*hook)(void *task_in)) { k.switch_hook = hook; }

// Moves the caller behind the other ready tasks of its priority and switches (port yield).
void kern_yield_current() {
    Tcb *cur = k.current;
    // A task that is alone at its priority keeps its place, and the switch below then changes
    // tasks only if a more urgent one is ready.
    if (k.started && cur && cur->ready_node.linked() && k.ready[cur->prio].count > 1) {
        k.ready[cur->prio].remove(&cur->ready_node);
        k.ready[cur->prio].push_back(&cur->ready_node);
    }
    sim_cpu_request_switch();
    sim_cpu_preempt();
}

// ================================================================ notifications

extern "C" BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value, eNotifyAction action,
                                         uint32_t *previous) {
    enter_task_api();
    Tcb *t = task_or_self(task);
    bool ok = notify_apply(t, notify_index(index), value, action, previous);
    // Priority alone is not enough: a more urgent task may still be blocked on something else or
    // suspended, and then there is nothing to switch to.
    yield_if(outranks_current(t) && t->state == State::Ready);
    return ok ? pdPASS : pdFAIL;
}

extern "C" BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                                eNotifyAction action, uint32_t *previous, BaseType_t *woken) {
    enter();
    Tcb *t = task_or_self(task);
    // Read first because notify_apply overwrites the state. The call also checks the index, which
    // is then used unchecked below.
    uint8_t was = t->notify_state[notify_index(index)];
    bool ok = notify_apply(t, uint8_t(index), value, action, previous);
    if (was == kWaiting && outranks_current(t)) {
        if (woken) *woken = pdTRUE;
        // Keeps the switch owed even if the caller passes no flag.
        k.yield_pending = true;
    }
    return ok ? pdPASS : pdFAIL;
}

extern "C" BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                                             uint32_t *value, TickType_t ticks) {
    enter_task_api();
    uint8_t i = notify_index(index);
    Tcb *me = task_or_self(nullptr);
    // A notification already pending is taken at once, without blocking and without applying
    // clear_on_entry.
    if (me->notify_state[i] != kReceived) {
        me->notify_value[i] &= ~clear_on_entry;
        // Must be set before blocking, as notify_apply wakes only a task marked as waiting. With 0
        // ticks the call merely polls.
        me->notify_state[i] = kWaiting;
        if (ticks) block_current(nullptr, deadline_after(ticks));
    }
    if (value) *value = me->notify_value[i];
    // The state decides rather than the wake reason, which also covers the paths that never
    // blocked.
    bool received = me->notify_state[i] == kReceived;
    // The value was copied out before this, so the caller sees the bits that are cleared here; a
    // time-out clears nothing.
    if (received) me->notify_value[i] &= ~clear_on_exit;
    // Consumes the notification, or withdraws the waiting mark after a time-out.
    me->notify_state[i] = kNotWaiting;
    return received ? pdTRUE : pdFALSE;
}

// Discards a pending notification but keeps its value. pdFAIL only says that none was pending.
extern "C" BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index) {
    enter();
    Tcb *t = task_or_self(task);
    uint8_t i = notify_index(index);
    if (t->notify_state[i] != kReceived) return pdFAIL;
    t->notify_state[i] = kNotWaiting;
    return pdPASS;
}

// Clears the chosen bits and returns the value from before: 0x0F with bits 0x05 returns 0x0F and
// leaves 0x0A. The pending state is not touched.
extern "C" uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits) {
    enter();
    Tcb *t = task_or_self(task);
    uint8_t i = notify_index(index);
    uint32_t old = t->notify_value[i];
    t->notify_value[i] &= ~bits;
    return old;
}
