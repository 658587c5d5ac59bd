// Queues, semaphores and mutexes: one object type; semaphores carry no items.
#include "kernel.hpp"

#include <cstring>
#include <new>

using namespace kern;

namespace {

// Runs every kind of object on one count: a take needs it above 0 and a put needs it below length.
// The public calls check context, handle and kind, then send or receive tries, blocks if it must,
// and tries again after waking. put wakes a receiver and take wakes a sender, but nothing is
// handed over, so the woken task still has to win the item when it runs. A mutex adds a holder,
// whose priority receive may raise and mutex_give or a timed-out wait lowers. The interrupt forms
// try once and report through woken instead of switching.
constexpr uint32_t kQueueMagic = 0x7a5c0002;

enum class Kind : uint8_t { Queue, Binary, Counting, Mutex, Recursive };

struct Queue {
    uint32_t magic;
    Kind kind;
    uint8_t *storage;
    UBaseType_t length;
    UBaseType_t item_size;
    // Items stored, units available, or for a mutex 1 when free and 0 when taken.
    UBaseType_t count;
    // read and write are item indices that wrap at length. They are equal both when the queue is
    // empty and when it is full, so count decides which.
    UBaseType_t read;
    UBaseType_t write;
    List senders;
    List receivers;
    // Null while a mutex is free, and also when it was taken before any task existed.
    Tcb *holder;
    UBaseType_t recursion;
};
static_assert(sizeof(Queue) <= sizeof(StaticQueue_t), "StaticQueue_t too small");

Queue *queue_of(QueueHandle_t h) {
    auto *q = reinterpret_cast<Queue *>(h);
    KASSERT(q && q->magic == kQueueMagic, "invalid queue or semaphore handle");
    return q;
}

bool is_mutex(const Queue *q) { return q->kind == Kind::Mutex || q->kind == Kind::Recursive; }

QueueHandle_t init(Kind kind, UBaseType_t length, UBaseType_t item_size, uint8_t *storage, StaticQueue_t *buffer) {
    KASSERT(buffer, "queue creation without a control block");
    KASSERT(length > 0, "queue length 0");
    KASSERT(item_size == 0 || storage, "queue creation without storage");
    auto *q = new (buffer) Queue{};
    q->kind = kind;
    q->storage = storage;
    q->length = length;
    q->item_size = item_size;
    q->senders.init();
    q->receivers.init();
    // Set once the rest is ready, as queue_of takes this value to mean a usable object.
    q->magic = kQueueMagic;
    return reinterpret_cast<QueueHandle_t>(q);
}

QueueHandle_t create(Kind kind, UBaseType_t length, UBaseType_t item_size, uint8_t *storage, StaticQueue_t *buffer) {
    enter_task_api();
    return init(kind, length, item_size, storage, buffer);
}

// The caller has already checked for room. With length 3, a write at index 2 moves on to 0;
// without items just the count changes.
void copy_in(Queue *q, const void *item) {
    if (q->item_size && item) {
        memcpy(q->storage + q->write * q->item_size, item, q->item_size);
        q->write = (q->write + 1) % q->length;
    }
    ++q->count;
}

void copy_out(Queue *q, void *item) {
    if (q->item_size && item) {
        memcpy(item, q->storage + q->read * q->item_size, q->item_size);
        q->read = (q->read + 1) % q->length;
    }
    --q->count;
}

// A mutex holder gives back its lent priority once it holds no mutex any more.
void disinherit(Tcb *holder) {
    // With base 2, lent 5 and two mutexes held, the first give leaves the task at 5 and the second
    // returns it to 2.
    if (--holder->mutexes_held == 0 && holder->prio != holder->base_prio) set_priority(holder, holder->base_prio);
}

// After a waiter timed out: the holder keeps only the priority its remaining waiters lend it.
void disinherit_after_timeout(Queue *q) {
    Tcb *h = q->holder;
    // With other mutexes held, the raised priority may come from one of their waiters, so it stays
    // until the last is given.
    if (!h || h->mutexes_held != 1) return;
    UBaseType_t p = top_waiter_priority(&q->receivers);
    // With base 2, a remaining waiter at 3 leaves the holder at 3, and one at 1 leaves it at 2.
    if (p < h->base_prio) p = h->base_prio;
    set_priority(h, p);
}

// Puts an item (or a count) in; returns the woken receiver.
Tcb *put(Queue *q, const void *item) {
    copy_in(q, item);
    return wake_first(&q->receivers);
}

// Takes an item (or a count) out; returns the woken sender.
Tcb *take(Queue *q, void *item) {
    copy_out(q, item);
    if (is_mutex(q)) {
        q->holder = current();
        // current() is null before any task exists; the mutex is then taken without a holder to
        // count it for.
        if (q->holder) ++q->holder->mutexes_held;
    }
    return wake_first(&q->senders);
}

BaseType_t send(Queue *q, const void *item, TickType_t ticks) {
    // Fixed once, so repeated wakes do not stretch the wait: with 10 ticks, a task woken after 4
    // that loses the slot waits at most 6 more.
    uint64_t deadline = deadline_after(ticks);
    for (;;) {
        if (q->count < q->length) {
            // The item is in place before the yield, so a more urgent receiver finds it at once.
            yield_if(outranks_current(put(q, item)));
            return pdPASS;
        }
        if (ticks == 0 || ticks_left(deadline) == 0) return errQUEUE_FULL;
        // The wake reason is ignored because the loop tests count again: another task may have
        // filled the slot first, or one may have come free right at the time-out.
        block_current(&q->senders, deadline);
    }
}

BaseType_t receive(Queue *q, void *item, TickType_t ticks) {
    uint64_t deadline = deadline_after(ticks);
    // Remembers that this call lent its priority, so that a wait which lent nothing leaves the
    // holder alone on time-out.
    bool inherited = false;
    for (;;) {
        if (q->count > 0) {
            yield_if(outranks_current(take(q, item)));
            return pdPASS;
        }
        if (ticks == 0 || ticks_left(deadline) == 0) {
            if (inherited) disinherit_after_timeout(q);
            return errQUEUE_EMPTY;
        }
        // Comes before the loan, so a caller that may not block is stopped before the holder's
        // priority is changed.
        check_can_block();
        // Raises but does not lower: a waiter at 5 lifts a holder at 2 to 5, so tasks between them
        // cannot keep it from giving the mutex. Being in the loop, this also covers a new holder
        // who got in first.
        if (is_mutex(q) && q->holder && q->holder->prio < current()->prio) {
            set_priority(q->holder, current()->prio);
            inherited = true;
        }
        block_current(&q->receivers, deadline);
    }
}

BaseType_t send_from_isr(Queue *q, const void *item, BaseType_t *woken) {
    // A mutex belongs to a task, and an interrupt has no task of its own to be the holder.
    KASSERT(!is_mutex(q), "mutex given from an interrupt");
    if (q->count >= q->length) return errQUEUE_FULL;
    // woken is set but not cleared, so one flag can serve several calls and must start as pdFALSE.
    // The put comes first in the condition and happens even when woken is null.
    if (outranks_current(put(q, item)) && woken) *woken = pdTRUE;
    return pdPASS;
}

BaseType_t receive_from_isr(Queue *q, void *item, BaseType_t *woken) {
    KASSERT(!is_mutex(q), "mutex taken from an interrupt");
    if (q->count == 0) return pdFAIL;
    if (outranks_current(take(q, item)) && woken) *woken = pdTRUE;
    return pdPASS;
}

BaseType_t mutex_give(Queue *q) {
    if (q->count > 0) return pdFAIL;  // not taken
    KASSERT(q->holder == current(), "mutex given by a task that does not hold it");
    // The loan ends before the waiter is compared with this task. A holder with base 2 lent 5 by a
    // waiter at 5 must be back at 2, or that waiter would not outrank it and no switch would
    // follow.
    if (q->holder) disinherit(q->holder);
    q->holder = nullptr;
    yield_if(outranks_current(put(q, nullptr)));
    return pdPASS;
}

}  // namespace

// ================================================================ queues

QueueHandle_t kern::queue_create_raw(UBaseType_t length, UBaseType_t item_size, uint8_t *storage, StaticQueue_t *buffer) {
    // Skips the enter_task_api call that create makes, so this has no preemption point and no
    // check for interrupt context.
    return init(Kind::Queue, length, item_size, storage, buffer);
}

extern "C" QueueHandle_t xQueueCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t *storage,
                                            StaticQueue_t *buffer) {
    return create(Kind::Queue, length, item_size, storage, buffer);
}

extern "C" BaseType_t xQueueSendToBack(QueueHandle_t h, const void *item, TickType_t ticks) {
    enter_task_api();
    Queue *q = queue_of(h);
    KASSERT(!is_mutex(q), "xQueueSend on a mutex");
    KASSERT(item || q->item_size == 0, "queue send of a NULL item");
    return send(q, item, ticks);
}

extern "C" BaseType_t xQueueSendToBackFromISR(QueueHandle_t h, const void *item, BaseType_t *woken) {
    enter();
    Queue *q = queue_of(h);
    KASSERT(item || q->item_size == 0, "queue send of a NULL item");
    return send_from_isr(q, item, woken);
}

extern "C" BaseType_t xQueueReceive(QueueHandle_t h, void *item, TickType_t ticks) {
    enter_task_api();
    Queue *q = queue_of(h);
    KASSERT(item || q->item_size == 0, "queue receive into NULL");
    return receive(q, item, ticks);
}

extern "C" BaseType_t xQueueReceiveFromISR(QueueHandle_t h, void *item, BaseType_t *woken) {
    enter();
    Queue *q = queue_of(h);
    KASSERT(item || q->item_size == 0, "queue receive into NULL");
    return receive_from_isr(q, item, woken);
}

extern "C" UBaseType_t uxQueueMessagesWaiting(QueueHandle_t h) {
    enter_task_api();
    return queue_of(h)->count;
}

extern "C" UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t h) {
    enter();
    return queue_of(h)->count;
}

extern "C" UBaseType_t uxQueueSpacesAvailable(QueueHandle_t h) {
    enter();
    Queue *q = queue_of(h);
    return q->length - q->count;
}

extern "C" UBaseType_t uxQueueGetQueueLength(QueueHandle_t h) {
    enter();
    return queue_of(h)->length;
}

extern "C" void vQueueDelete(QueueHandle_t h) {
    enter_task_api();
    Queue *q = queue_of(h);
    // Blocked tasks are linked into lists inside this buffer, so reusing it would break their
    // links.
    KASSERT(q->senders.empty() && q->receivers.empty(), "queue deleted while tasks wait on it");
    q->magic = 0;
}

// ================================================================ semaphores and mutexes

extern "C" SemaphoreHandle_t xSemaphoreCreateBinaryStatic(StaticSemaphore_t *buffer) {
    // The count starts at 0, so a take before the first give waits or fails.
    return create(Kind::Binary, 1, 0, nullptr, buffer);
}

extern "C" SemaphoreHandle_t xSemaphoreCreateCountingStatic(UBaseType_t max, UBaseType_t initial,
                                                            StaticSemaphore_t *buffer) {
    KASSERT(max > 0 && initial <= max, "counting semaphore with a bad maximum or initial count");
    QueueHandle_t h = create(Kind::Counting, max, 0, nullptr, buffer);
    // Written directly, with no put, since nobody can be waiting on a handle not yet returned.
    reinterpret_cast<Queue *>(h)->count = initial;
    return h;
}

extern "C" SemaphoreHandle_t xSemaphoreCreateMutexStatic(StaticSemaphore_t *buffer) {
    QueueHandle_t h = create(Kind::Mutex, 1, 0, nullptr, buffer);
    // A mutex starts with its one unit present, which means free.
    reinterpret_cast<Queue *>(h)->count = 1;
    return h;
}

extern "C" SemaphoreHandle_t xSemaphoreCreateRecursiveMutexStatic(StaticSemaphore_t *buffer) {
    QueueHandle_t h = create(Kind::Recursive, 1, 0, nullptr, buffer);
    reinterpret_cast<Queue *>(h)->count = 1;
    return h;
}

extern "C" BaseType_t xSemaphoreTake(SemaphoreHandle_t h, TickType_t ticks) {
    enter_task_api();
    Queue *q = queue_of(h);
    // A plain take would not set the recursion count that xSemaphoreGiveRecursive relies on.
    KASSERT(q->kind != Kind::Recursive, "xSemaphoreTake on a recursive mutex");
    KASSERT(q->kind != Kind::Queue, "xSemaphoreTake on a queue");
    return receive(q, nullptr, ticks);
}

extern "C" BaseType_t xSemaphoreTakeFromISR(SemaphoreHandle_t h, BaseType_t *woken) {
    enter();
    return receive_from_isr(queue_of(h), nullptr, woken);
}

extern "C" BaseType_t xSemaphoreGive(SemaphoreHandle_t h) {
    enter_task_api();
    Queue *q = queue_of(h);
    KASSERT(q->kind != Kind::Recursive, "xSemaphoreGive on a recursive mutex");
    KASSERT(q->kind != Kind::Queue, "xSemaphoreGive on a queue");
    if (q->kind == Kind::Mutex) return mutex_give(q);
    // Zero ticks: giving a full semaphore fails at once instead of blocking.
    return send(q, nullptr, 0);
}

extern "C" BaseType_t xSemaphoreGiveFromISR(SemaphoreHandle_t h, BaseType_t *woken) {
    enter();
    return send_from_isr(queue_of(h), nullptr, woken);
}

extern "C" BaseType_t xSemaphoreTakeRecursive(SemaphoreHandle_t h, TickType_t ticks) {
    enter_task_api();
    Queue *q = queue_of(h);
    KASSERT(q->kind == Kind::Recursive, "xSemaphoreTakeRecursive on a non-recursive object");
    // The null test matters before any task exists, when holder and current() are both null and
    // would match. Taking again raises recursion alone, so mutexes_held counts this mutex once.
    if (q->count == 0 && q->holder && q->holder == current()) {
        ++q->recursion;
        return pdPASS;
    }
    BaseType_t ok = receive(q, nullptr, ticks);
    if (ok) q->recursion = 1;
    return ok;
}

extern "C" BaseType_t xSemaphoreGiveRecursive(SemaphoreHandle_t h) {
    enter_task_api();
    Queue *q = queue_of(h);
    KASSERT(q->kind == Kind::Recursive, "xSemaphoreGiveRecursive on a non-recursive object");
    // Tested here so that a task which is not the holder gets pdFAIL, where mutex_give would
    // assert.
    if (q->count > 0 || q->holder != current()) return pdFAIL;
    // Three takes need three gives: the first two just count down, and the third frees the mutex.
    if (--q->recursion > 0) return pdPASS;
    return mutex_give(q);
}

extern "C" UBaseType_t uxSemaphoreGetCount(SemaphoreHandle_t h) {
    enter();
    return queue_of(h)->count;
}

extern "C" UBaseType_t uxSemaphoreGetCountFromISR(SemaphoreHandle_t h) { return uxSemaphoreGetCount(h); }

extern "C" TaskHandle_t xSemaphoreGetMutexHolder(SemaphoreHandle_t h) {
    enter();
    Queue *q = queue_of(h);
    // Semaphores, queues and free mutexes report no holder.
    return is_mutex(q) && q->count == 0 ? reinterpret_cast<TaskHandle_t>(q->holder) : nullptr;
}

extern "C" TaskHandle_t xSemaphoreGetMutexHolderFromISR(SemaphoreHandle_t h) { return xSemaphoreGetMutexHolder(h); }

// Semaphores are the same object as queues, so the check for waiting tasks applies here too.
extern "C" void vSemaphoreDelete(SemaphoreHandle_t h) { vQueueDelete(h); }
