// Kernel internals shared by its source files. All kernel state is touched only by the context
// holding the simulated core, and no kernel function has a preemption point in the middle, so
// the state needs no lock of its own.
#pragma once

#include "FreeRTOS.h"
#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

#include "sim/cpu.h"

#include <cstddef>
#include <cstdint>

struct tskTaskControlBlock;

namespace kern {

constexpr uint64_t kNever = UINT64_MAX;

// Intrusive doubly linked list; the head is a sentinel.
struct Node {
    Node *prev = nullptr;
    Node *next = nullptr;
    bool linked() const { return next != nullptr; }
};

struct List {
    Node head;
    uint32_t count = 0;
    void init() {
        head.prev = head.next = &head;
        count = 0;
    }
    bool empty() const { return count == 0; }
    Node *first() const { return count ? head.next : nullptr; }
    void push_back(Node *n) { insert_before(&head, n); }
    void insert_before(Node *pos, Node *n) {
        n->next = pos;
        n->prev = pos->prev;
        pos->prev->next = n;
        pos->prev = n;
        ++count;
    }
    void remove(Node *n) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->prev = n->next = nullptr;
        --count;
    }
};

// The object that holds intrusive node `n` as `member`.
#define KOWNER(n, Type, member) reinterpret_cast<Type *>(reinterpret_cast<char *>(n) - offsetof(Type, member))

enum class State : uint8_t { Ready, Blocked, Suspended, Deleted };
enum class Wake : uint8_t { None, Event, Timeout };
enum NotifyState : uint8_t { kNotWaiting = 0, kWaiting = 1, kReceived = 2 };

constexpr uint32_t kTaskMagic = 0x7a5c0001;
constexpr uint32_t kTaskDeadMagic = 0x7a5cdead;

struct Tcb {
    uint32_t magic;
    State state;
    Wake wake;
    Node ready_node;
    Node delay_node;
    Node wait_node;
    Node all_node;
    List *waiting_on;       // wait list of the object the task is blocked on
    uint64_t deadline;      // tick of the time-out, kNever for none
    uint64_t wait_seq;      // arrival order among waiters of equal priority
    UBaseType_t prio;
    UBaseType_t base_prio;
    UBaseType_t mutexes_held;
    void *tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint32_t eg_wanted;     // event-group wait
    uint32_t eg_result;
    bool eg_all;
    bool eg_clear;
    StackType_t *stack;
    uint32_t stack_words;
    uint32_t hwm_words;     // last measured high-water mark (kept after deletion)
    sim_ctx_t *ctx;
    TaskFunction_t code;
    void *param;
    uint64_t run_time_us;
    uint64_t switched_in_us;
    UBaseType_t number;
    char name[configMAX_TASK_NAME_LEN];
};
static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "StaticTask_t too small");

// ---- context and checks ----
[[noreturn]] void fail(const char *file, int line, const char *what);
#define KASSERT(cond, what) \
    do { \
        if (!(cond)) ::kern::fail(__FILE__, __LINE__, what); \
    } while (0)

void enter();                       // prologue of every kernel call: a preemption point
void enter_task_api();              // plus: not from an interrupt
void check_can_block();             // the caller may block now
bool started();
bool in_isr();
Tcb *current();
Tcb *task_or_self(TaskHandle_t t);  // NULL means the caller; asserts a live task
uint64_t tick_now();
uint64_t deadline_after(TickType_t ticks);
TickType_t ticks_left(uint64_t deadline);

// ---- scheduling ----
Wake block_current(List *wait_list, uint64_t deadline); // blocks the caller until woken or timed out
Tcb *wake_first(List *wait_list);   // wakes the most urgent waiter (priority, then FIFO)
void unblock(Tcb *t, Wake why);
bool outranks_current(const Tcb *t);
void yield_if(bool needed);         // task context: switch now (deferred while masked/suspended)
void set_priority(Tcb *t, UBaseType_t prio);
UBaseType_t top_waiter_priority(List *wait_list);

// ---- objects ----
QueueHandle_t queue_create_raw(UBaseType_t length, UBaseType_t item_size, uint8_t *storage, StaticQueue_t *buffer);

// ---- timer task ----
void timers_init();
void timers_create_task();
[[noreturn]] void timer_task(void *);

}  // namespace kern

void kern_yield_current();          // the port's yield: behind equals, then switch
void vPortResetCriticalNesting();   // scheduler start: critical nesting back to 0, mask cleared by the first task
