// Software timers and pended calls, served in command order by the timer task "TimersSrv".
#include "kernel.hpp"

#include <new>

using namespace kern;

namespace {

// Written as the last step of xTimerCreateStatic and cleared when Delete is processed, so timer_of
// can tell a live timer from a deleted one.
constexpr uint32_t kTimerMagic = 0x7a5c0005;

// Built inside the caller's StaticTimer_t, and the handle is simply its address. That memory must
// therefore stay put for as long as the timer is in use.
struct Timer {
    uint32_t magic;
    bool auto_reload;
    bool active;
    const char *name;
    TickType_t period;
    void *id;
    TimerCallbackFunction_t callback;
    // Absolute 64-bit tick, so ordering by plain comparison survives a wrap of a narrower
    // TickType_t.
    uint64_t expiry;
    Node node;  // in the active list, by expiry
};
static_assert(sizeof(Timer) <= sizeof(StaticTimer_t), "StaticTimer_t too small");

enum class Op : uint8_t { Start, Reset, Stop, ChangePeriod, Delete, Pend };

// Travels by value through the queue. Pend fills fn and its parameters and leaves timer null; the
// other operations do the reverse.
struct Command {
    Op op;
    Timer *timer;
    TickType_t value;
    uint64_t issued;  // tick when the command was sent
    PendedFunction_t fn;
    void *param1;
    uint32_t param2;
};

StaticQueue_t queue_buffer;
uint8_t queue_storage[configTIMER_QUEUE_LENGTH * sizeof(Command)];
QueueHandle_t commands;
// Sorted by ascending expiry. After timers_init it is changed solely from the timer task, through
// process and expire, which is why it carries no lock.
List active;
TaskHandle_t daemon;

Timer *timer_of(TimerHandle_t h) {
    auto *t = reinterpret_cast<Timer *>(h);
    KASSERT(t && t->magic == kTimerMagic, "invalid timer handle");
    return t;
}

// The linked test makes stopping a dormant timer harmless.
void deactivate(Timer *t) {
    if (t->node.linked()) active.remove(&t->node);
    t->active = false;
}

// Unlinks first, so restarting moves the timer. The scan stops at the first strictly later expiry:
// 20 added to 10, 20, 30 lands before 30, after its equal. If none is later, pos stays at the head
// and the timer goes last.
void activate(Timer *t, uint64_t expiry) {
    deactivate(t);
    t->expiry = expiry;
    t->active = true;
    Node *pos = &active.head;
    for (Node *n = active.head.next; n != &active.head; n = n->next) {
        if (KOWNER(n, Timer, node)->expiry > expiry) {
            pos = n;
            break;
        }
    }
    active.insert_before(pos, &t->node);
}

// Reloads from the old expiry, not from now, so lateness does not add up: period 10, due at 100,
// served at 103, next due at 110. The list is updated before the callback, which therefore sees a
// one-shot timer as inactive.
void expire(Timer *t) {
    if (t->auto_reload)
        activate(t, t->expiry + t->period);
    else
        deactivate(t);
    t->callback(reinterpret_cast<TimerHandle_t>(t));
}

void process(const Command &c) {
    Timer *t = c.timer;
    switch (c.op) {
        case Op::Start:
        // Counting from the send tick keeps time spent in the queue out of the period.
        case Op::Reset: activate(t, c.issued + t->period); break;
        case Op::Stop: deactivate(t); break;
        // Counts from the moment of processing, and also starts a timer that was dormant.
        case Op::ChangePeriod:
            t->period = c.value;
            activate(t, tick_now() + t->period);
            break;
        case Op::Delete:
            deactivate(t);
            t->magic = 0;
            break;
        case Op::Pend: c.fn(c.param1, c.param2); break;
    }
}

// Until started() holds, the wait is forced to 0, so a full queue fails at once.
BaseType_t post(const Command &c, TickType_t ticks) {
    return xQueueSendToBack(commands, &c, started() ? ticks : 0);
}

BaseType_t post_from_isr(const Command &c, BaseType_t *woken) { return xQueueSendToBackFromISR(commands, &c, woken); }

// Runs in the caller's context, so a bad handle or a zero period asserts there rather than later
// in the timer task.
Command command(Op op, TimerHandle_t h, TickType_t value) {
    Timer *t = timer_of(h);
    KASSERT(op != Op::ChangePeriod || value > 0, "timer period 0");
    return Command{op, t, value, tick_now(), nullptr, nullptr, 0};
}

}  // namespace

namespace kern {

// Has to run before the first post, which needs the queue handle.
void timers_init() {
    active.init();
    commands = queue_create_raw(configTIMER_QUEUE_LENGTH, sizeof(Command), queue_storage, &queue_buffer);
}

void timers_create_task() {
    StaticTask_t *tcb = nullptr;
    StackType_t *stack = nullptr;
    uint32_t words = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    // Without memory from the application no task is made and daemon stays null.
    if (!tcb || !stack) return;
    daemon = xTaskCreateStatic(timer_task, "TimersSrv", words, nullptr, configTIMER_TASK_PRIORITY, stack, tcb);
}

// Due timers go before commands. The list head is read afresh on each pass because a callback or
// command may have changed it. With an empty list the task blocks on the queue with portMAX_DELAY.
void timer_task(void *) {
    for (;;) {
        Node *n = active.first();
        if (n && KOWNER(n, Timer, node)->expiry <= tick_now()) {
            expire(KOWNER(n, Timer, node));
            continue;
        }
        TickType_t wait = n ? TickType_t(KOWNER(n, Timer, node)->expiry - tick_now()) : portMAX_DELAY;
        Command c;
        if (xQueueReceive(commands, &c, wait) == pdPASS) process(c);
    }
}

}  // namespace kern

extern "C" TimerHandle_t xTimerCreateStatic(const char *name, TickType_t period, UBaseType_t auto_reload, void *id,
                                            TimerCallbackFunction_t callback, StaticTimer_t *buffer) {
    enter_task_api();
    KASSERT(buffer && callback, "timer creation without control block or callback");
    KASSERT(period > 0, "timer period 0");
    // Value-initialisation leaves the timer inactive; it runs once a start, reset or period change
    // has been processed.
    auto *t = new (buffer) Timer{};
    t->name = name;
    t->period = period;
    t->auto_reload = auto_reload != 0;
    t->id = id;
    t->callback = callback;
    t->magic = kTimerMagic;
    return reinterpret_cast<TimerHandle_t>(t);
}

extern "C" BaseType_t xTimerStart(TimerHandle_t t, TickType_t ticks) {
    enter_task_api();
    return post(command(Op::Start, t, 0), ticks);
}

extern "C" BaseType_t xTimerStop(TimerHandle_t t, TickType_t ticks) {
    enter_task_api();
    return post(command(Op::Stop, t, 0), ticks);
}

extern "C" BaseType_t xTimerChangePeriod(TimerHandle_t t, TickType_t period, TickType_t ticks) {
    enter_task_api();
    return post(command(Op::ChangePeriod, t, period), ticks);
}

extern "C" BaseType_t xTimerReset(TimerHandle_t t, TickType_t ticks) {
    enter_task_api();
    return post(command(Op::Reset, t, 0), ticks);
}

extern "C" BaseType_t xTimerDelete(TimerHandle_t t, TickType_t ticks) {
    enter_task_api();
    return post(command(Op::Delete, t, 0), ticks);
}

extern "C" BaseType_t xTimerStartFromISR(TimerHandle_t t, BaseType_t *woken) {
    enter();
    return post_from_isr(command(Op::Start, t, 0), woken);
}

extern "C" BaseType_t xTimerStopFromISR(TimerHandle_t t, BaseType_t *woken) {
    enter();
    return post_from_isr(command(Op::Stop, t, 0), woken);
}

extern "C" BaseType_t xTimerChangePeriodFromISR(TimerHandle_t t, TickType_t period, BaseType_t *woken) {
    enter();
    return post_from_isr(command(Op::ChangePeriod, t, period), woken);
}

extern "C" BaseType_t xTimerResetFromISR(TimerHandle_t t, BaseType_t *woken) {
    enter();
    return post_from_isr(command(Op::Reset, t, 0), woken);
}

// Has no timer to validate, so it builds the command directly instead of through command().
extern "C" BaseType_t xTimerPendFunctionCall(PendedFunction_t fn, void *param1, uint32_t param2, TickType_t ticks) {
    enter_task_api();
    KASSERT(fn, "pended call of NULL");
    return post(Command{Op::Pend, nullptr, 0, tick_now(), fn, param1, param2}, ticks);
}

extern "C" BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t fn, void *param1, uint32_t param2,
                                                    BaseType_t *woken) {
    enter();
    KASSERT(fn, "pended call of NULL");
    return post_from_isr(Command{Op::Pend, nullptr, 0, tick_now(), fn, param1, param2}, woken);
}

extern "C" void *pvTimerGetTimerID(TimerHandle_t t) {
    enter();
    return timer_of(t)->id;
}

extern "C" void vTimerSetTimerID(TimerHandle_t t, void *id) {
    enter();
    timer_of(t)->id = id;
}

// Reflects processed commands: a start still waiting in the queue does not show yet.
extern "C" BaseType_t xTimerIsTimerActive(TimerHandle_t t) {
    enter();
    return timer_of(t)->active ? pdTRUE : pdFALSE;
}

extern "C" const char *pcTimerGetName(TimerHandle_t t) {
    enter();
    return timer_of(t)->name;
}

extern "C" TickType_t xTimerGetPeriod(TimerHandle_t t) {
    enter();
    return timer_of(t)->period;
}

// Returns the expiry cut to TickType_t. It reads 0 before the first activation and keeps the last
// value after a stop.
extern "C" TickType_t xTimerGetExpiryTime(TimerHandle_t t) {
    enter();
    return TickType_t(timer_of(t)->expiry);
}

extern "C" TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) { return daemon; }
