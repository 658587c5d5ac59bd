/*
 * Runs one thread's event loop on a single FreeRTOS task notification slot. A source of work
 * records it in the loop and raises a wake-up bit; the run loop sleeps until a bit arrives or the
 * nearest timer or tick is due. A primitive's notification puts the subscribed item on the waiting
 * list, and serving the item leads to its callback. The waiting list and the custom event bits are
 * shared with other threads and interrupts, so they need a critical section, while the trees,
 * timers and pended callbacks are left to the owner thread.
 */
#include "tavo_event_loop.h"

#include <FreeRTOS.h>
#include <task.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <new>

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_intrusive_list.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_port.h"
#include "tavo_thread.h"

namespace {

// FreeRTOS stream buffers and the unindexed notify calls use slot 0, so a slot of its own keeps
// loop wake-ups apart. The kernel must be configured with at least three notification slots per
// task.
constexpr UBaseType_t tavo_event_loop_notification_index = 2;
// The sum of the five wake-up bits, 1 + 2 + 4 + 8 + 16 = 31. A new flag has to be added here too,
// or the wait would not clear it and would report it again on later wake-ups.
constexpr uint32_t tavo_event_loop_flags_all = 0x1FU;
constexpr const char* tavo_event_loop_tag = "TavoEventLoop";

// A timer holds one request at a time. Any value but None also means that the timer is linked in
// the loop's timer queue.
enum TavoEventLoopTimerRequest : uint8_t {
    TavoEventLoopTimerRequestNone = 0,
    TavoEventLoopTimerRequestStart = 1,
    TavoEventLoopTimerRequestStop = 2,
    TavoEventLoopTimerRequestFree = 3,
};

enum TavoEventLoopProcessStatus {
    TavoEventLoopProcessStatusComplete = 0,
    TavoEventLoopProcessStatusIncomplete = 1,
    // The item was unsubscribed while its callback was running, so the caller has to free it.
    TavoEventLoopProcessStatusFreeLater = 2,
};

struct TavoEventLoopPendingQueueItem {
    TavoEventLoopPendingCallback callback;
    void* context;
};

struct TavoEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    TavoEventLoopTickCallback callback;
    void* callback_context;
};

struct TavoEventLoopCustom {
    // Bits gather here by OR until the loop takes them all at once.
    uint32_t events;
    TavoEventLoopCustomEventCallback callback;
    void* context;
};

} // namespace

// One subscription, created by subscribe and found again through the loop's tree. The single
// waiting hook means that several notifications before the item is served collapse into one entry.
struct TavoEventLoopItem {
    TavoEventLoop* owner; // NULL: unsubscribed during its own callback
    uint32_t event;
    void* object;
    const TavoEventLoopContract* contract;
    TavoEventLoopEventCallback callback;
    void* callback_context;
    TavoListHook<TavoEventLoopItem> waiting_hook;
};

struct TavoEventLoopTimer {
    TavoEventLoop* owner;
    TavoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    // The interval of a start that is still queued. It stays apart from interval because an active
    // timer is sorted by that field, and changing it in place would break the list order.
    uint32_t next_interval;
    // Two hooks are needed because an active timer can sit in the sorted list and have a request
    // in the queue at the same time.
    TavoListHook<TavoEventLoopTimer> timer_list_hook;
    TavoListHook<TavoEventLoopTimer> timer_queue_hook;
    uint8_t request; // TavoEventLoopTimerRequest
    bool active;
    bool periodic;
};

namespace {

using TavoEventLoopTree = std::map<void*, TavoEventLoopItem*, std::less<void*>,
                                   TavoAllocator<std::pair<void* const, TavoEventLoopItem*>>>;
using TavoEventLoopPendingQueue =
    std::list<TavoEventLoopPendingQueueItem, TavoAllocator<TavoEventLoopPendingQueueItem>>;
using TavoEventLoopWaitingList = TavoIntrusiveList<TavoEventLoopItem, &TavoEventLoopItem::waiting_hook>;
using TavoEventLoopTimerList = TavoIntrusiveList<TavoEventLoopTimer, &TavoEventLoopTimer::timer_list_hook>;
using TavoEventLoopTimerQueue = TavoIntrusiveList<TavoEventLoopTimer, &TavoEventLoopTimer::timer_queue_hook>;

} // namespace

struct TavoEventLoop {
    TavoThreadId thread_id;
    volatile TavoEventLoopState state;
    // The item whose callback is running. Unsubscribe compares against it to avoid freeing an item
    // that the loop still uses.
    TavoEventLoopItem* volatile current_item;
    TavoEventLoopTree tree;
    TavoEventLoopWaitingList waiting_list;
    TavoEventLoopTimerList timer_list;
    TavoEventLoopTimerQueue timer_queue;
    TavoEventLoopPendingQueue pending_queue;
    TavoEventLoopTick tick;
    TavoEventLoopCustom custom;
};

namespace {

// An interrupt is never the owner, whichever thread it interrupted.
void tavo_event_loop_check_owner(const TavoEventLoop* loop) {
    tavo_check(loop != nullptr);
    tavo_check(!tavo_port_is_isr() && loop->thread_id == tavo_thread_get_current_id());
}

// Bits are ORed into the notification value, so raises that the owner has not yet consumed merge
// and none overwrites another.
void tavo_event_loop_raise(TavoEventLoop* loop, uint32_t flag) {
    TaskHandle_t task = static_cast<TaskHandle_t>(loop->thread_id);
    // Many callers raise from inside a critical section, not just from interrupts, so both cases
    // take the FromISR form.
    if(tavo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(task, tavo_event_loop_notification_index, flag, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskNotifyIndexed(task, tavo_event_loop_notification_index, flag, eSetBits);
    }
}

// Wrap-safe time left of a period that began at start.
uint32_t tavo_event_loop_remaining(uint32_t now, uint32_t start, uint32_t interval) {
    // The unsigned difference stays right when the tick counter wraps. With start 0xFFFFFFF0,
    // interval 100 and now 5, 21 ticks have passed and 79 remain. A period that has run out gives
    // 0.
    return (now - start < interval) ? start + interval - now : 0;
}

// Strips flags such as Edge and Once from the event and insists on exactly one direction, since
// the link slot and the level test both depend on it.
TavoEventLoopEvent tavo_event_loop_direction(uint32_t event) {
    const uint32_t direction = event & TavoEventLoopEventMask;
    if(direction != TavoEventLoopEventIn && direction != TavoEventLoopEventOut) tavo_crash(nullptr);
    return static_cast<TavoEventLoopEvent>(direction);
}

TavoEventLoopItem** tavo_event_loop_link_slot(TavoEventLoopLink* link, uint32_t event) {
    return tavo_event_loop_direction(event) == TavoEventLoopEventIn ? &link->item_in : &link->item_out;
}

void tavo_event_loop_item_notify(TavoEventLoopItem* item) {
    // The linked test and the insertion must happen as one step, or two notifiers could both find
    // the item unlinked and insert it twice.
    TavoCriticalGuard guard;
    tavo_assert(item->owner != nullptr);
    if(!TavoEventLoopWaitingList::is_linked(item)) item->owner->waiting_list.push_back(item);
    tavo_event_loop_raise(item->owner, TavoEventLoopFlagEvent);
}

bool tavo_event_loop_item_level(const TavoEventLoopItem* item) {
    return item->contract->get_level(item->object, tavo_event_loop_direction(item->event));
}

// Runs one item and tells serve_item what to do with it next. An edge item is called for its
// notification alone; a level item is called only if its object is still ready.
TavoEventLoopProcessStatus tavo_event_loop_item_call(TavoEventLoop* loop, TavoEventLoopItem* item) {
    if(item->event & TavoEventLoopEventFlagOnce) {
        // Set before unsubscribing, so that unsubscribe leaves the item allocated for the callback
        // below. Since the subscription is gone by then, the callback may subscribe the same
        // object again.
        loop->current_item = item;
        tavo_event_loop_unsubscribe(loop, item->object);
    }
    loop->current_item = item;
    TavoEventLoopProcessStatus status = TavoEventLoopProcessStatusComplete;
    if(item->event & TavoEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if(tavo_event_loop_item_level(item)) {
        item->callback(item->object, item->callback_context);
        // An item unsubscribed in its callback may watch an object that is gone by now.
        if(item->owner != nullptr && tavo_event_loop_item_level(item)) {
            // The object is still ready, for example with a second message waiting, and no new
            // notification may come for it, so the item has to be queued again.
            status = TavoEventLoopProcessStatusIncomplete;
        }
    }
    loop->current_item = nullptr;
    return item->owner == nullptr ? TavoEventLoopProcessStatusFreeLater : status;
}

// Serves a single item per wake-up and raises the event bit again if more are waiting, so that
// timers, pended callbacks and a stop get their turn between items.
void tavo_event_loop_serve_item(TavoEventLoop* loop) {
    TavoEventLoopItem* item;
    {
        TavoCriticalGuard guard;
        // The item is off the list before its callback runs, so a notification that arrives during
        // the callback can queue it again.
        item = loop->waiting_list.pop_front();
    }
    if(item != nullptr) {
        switch(tavo_event_loop_item_call(loop, item)) {
        case TavoEventLoopProcessStatusIncomplete:
            // Puts the item at the back of the list, behind the others that are waiting, so one
            // busy object cannot starve them.
            tavo_event_loop_item_notify(item);
            break;
        case TavoEventLoopProcessStatusFreeLater:
            // Unsubscribe has already taken the item out of the tree, the link and the waiting
            // list, so this was the last reference.
            free(item);
            break;
        case TavoEventLoopProcessStatusComplete:
            break;
        }
    }
    TavoCriticalGuard guard;
    if(!loop->waiting_list.empty()) tavo_event_loop_raise(loop, TavoEventLoopFlagEvent);
}

// Equal deadlines keep the order in which the timers were scheduled.
void tavo_event_loop_timer_insert(TavoEventLoop* loop, TavoEventLoopTimer* timer, uint32_t now) {
    const uint32_t remaining = tavo_event_loop_remaining(now, timer->start_time, timer->interval);
    // The search runs from the tail and stops at the first timer that is not due later. With 10,
    // 20 and 30 ticks remaining in the list, a new timer with 20 goes right after the existing 20.
    // A null position means that all others are due later.
    TavoEventLoopTimer* position = loop->timer_list.last;
    while(position != nullptr &&
          tavo_event_loop_remaining(now, position->start_time, position->interval) > remaining) {
        position = TavoEventLoopTimerList::prev(position);
    }
    loop->timer_list.insert_after(position, timer);
}

void tavo_event_loop_apply_timer_requests(TavoEventLoop* loop) {
    while(TavoEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        // Unlinked before its fields change, because start_time and interval decide its place in
        // the sorted list. This also takes an active timer out before it is freed.
        if(timer->active) loop->timer_list.unlink(timer);
        switch(timer->request) {
        case TavoEventLoopTimerRequestStart: {
            const uint32_t now = tavo_get_tick();
            timer->active = true;
            timer->interval = timer->next_interval;
            // The period counts from the moment the request is applied, not from the call that
            // queued it.
            timer->start_time = now;
            timer->request = TavoEventLoopTimerRequestNone;
            tavo_event_loop_timer_insert(loop, timer, now);
            break;
        }
        case TavoEventLoopTimerRequestStop:
            timer->active = false;
            timer->request = TavoEventLoopTimerRequestNone;
            break;
        case TavoEventLoopTimerRequestFree:
            free(timer);
            break;
        default:
            tavo_crash(nullptr);
        }
    }
}

// A timer stopped, freed or restarted earlier in this pass waits for the next pass, which applies
// that request first: once a stop or free has returned, the callback never runs.
bool tavo_event_loop_fire_timer(TavoEventLoop* loop) {
    // The list is sorted by time remaining, so if the first timer is not due, none is.
    TavoEventLoopTimer* timer = loop->timer_list.first;
    const uint32_t now = tavo_get_tick();
    if(timer == nullptr || timer->request != TavoEventLoopTimerRequestNone) return false;
    if(now - timer->start_time < timer->interval) return false;
    loop->timer_list.unlink(timer);
    // With interval 100, start 1000 and now 1350, three whole periods have passed: the start moves
    // to 1300, the callback runs once, and the next deadline is 1400.
    if(timer->periodic) {
        // Skip missed periods; re-inserted first so that the callback may stop or restart it.
        timer->start_time += timer->interval * ((now - timer->start_time) / timer->interval);
        tavo_event_loop_timer_insert(loop, timer, now);
    } else {
        // The timer is already out of the list. If it stayed marked active, the next request would
        // unlink it a second time.
        timer->active = false;
    }
    // The callback may even free its own timer, since that only queues a request and the memory
    // lasts until the queue is applied.
    timer->callback(timer->context);
    return true;
}

void tavo_event_loop_run_tick(TavoEventLoop* loop) {
    TavoEventLoopTick& tick = loop->tick;
    // One call moves the grid by one interval, so missed ticks are made up and not skipped. With
    // interval 100, previous time 0 and now 350, the callback runs on three passes in turn,
    // leaving 300 as the previous time and 50 ticks to wait.
    if(tick.callback == nullptr || tavo_get_tick() - tick.prev_time < tick.interval) return;
    tick.prev_time += tick.interval; // fixed rate: a late tick does not shift the grid
    tick.callback(tick.callback_context);
}

void tavo_event_loop_run_pending(TavoEventLoop* loop) {
    while(!loop->pending_queue.empty()) {
        // New entries go in at the front and are taken from the back, so callbacks run in the
        // order they were pended. The entry is copied and removed first, which lets the callback
        // pend more; those run in this same loop.
        const TavoEventLoopPendingQueueItem pending = loop->pending_queue.back();
        loop->pending_queue.pop_back();
        pending.callback(pending.context);
    }
}

void tavo_event_loop_serve_custom(TavoEventLoop* loop) {
    // Without a callback the bits are left in place, and setting a callback later raises the flag
    // for them.
    if(loop->custom.callback == nullptr) return;
    uint32_t events;
    {
        // Reading and clearing must be one step, or a bit set between the two would be lost. The
        // guard ends before the callback, which therefore runs outside the critical section.
        TavoCriticalGuard guard;
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

// Gives the longest time the loop may sleep: until the first timer or the tick, whichever is
// sooner, or forever with neither. Work that is already due gives 0, so the wait returns at once.
uint32_t tavo_event_loop_wait_time(const TavoEventLoop* loop) {
    const uint32_t now = tavo_get_tick();
    uint32_t wait = TavoWaitForever;
    if(const TavoEventLoopTimer* timer = loop->timer_list.first) {
        wait = tavo_event_loop_remaining(now, timer->start_time, timer->interval);
    }
    if(loop->tick.callback != nullptr) {
        const uint32_t tick_wait = tavo_event_loop_remaining(now, loop->tick.prev_time, loop->tick.interval);
        if(tick_wait < wait) wait = tick_wait;
    }
    return wait;
}

// A stop drops the other bits of its wake-up: raise again what is still queued, so that a second
// run serves it.
void tavo_event_loop_raise_queued(TavoEventLoop* loop) {
    uint32_t flags = 0;
    if(!loop->timer_queue.empty()) flags |= TavoEventLoopFlagTimer;
    if(!loop->pending_queue.empty()) flags |= TavoEventLoopFlagPending;
    // Only the two fields below are touched from outside the owner thread, so the guard starts
    // here.
    TavoCriticalGuard guard;
    if(!loop->waiting_list.empty()) flags |= TavoEventLoopFlagEvent;
    if(loop->custom.events != 0) flags |= TavoEventLoopFlagCustom;
    if(flags != 0) tavo_event_loop_raise(loop, flags);
}

bool tavo_event_loop_signal_callback(uint32_t signal, void*, void* context) {
    // Turns the thread's exit signal into a normal loop stop; other signals are reported as not
    // handled.
    if(signal != TavoSignalExit) return false;
    tavo_event_loop_stop(static_cast<TavoEventLoop*>(context));
    return true;
}

void tavo_event_loop_timer_request(TavoEventLoopTimer* timer, TavoEventLoopTimerRequest request) {
    tavo_check(timer != nullptr);
    TavoEventLoop* loop = timer->owner;
    tavo_event_loop_check_owner(loop);
    // A request that has not been applied is replaced by the new one, so a start followed at once
    // by a stop leaves only the stop. Nothing may follow a free.
    if(timer->request != TavoEventLoopTimerRequestNone) {
        tavo_check(timer->request != TavoEventLoopTimerRequestFree);
        loop->timer_queue.unlink(timer);
    }
    timer->request = request;
    loop->timer_queue.push_back(timer);
    tavo_event_loop_raise(loop, TavoEventLoopFlagTimer);
}

void tavo_event_loop_timer_request_start(TavoEventLoopTimer* timer, uint32_t interval) {
    tavo_check(timer != nullptr);
    // A periodic timer of interval 0 would divide by zero when it catches up.
    tavo_check(!(timer->periodic && interval == 0));
    timer->next_interval = interval;
    tavo_event_loop_timer_request(timer, TavoEventLoopTimerRequestStart);
}

} // namespace

TavoEventLoop* tavo_event_loop_alloc(void) {
    // Value-initialisation leaves the state at Stopped, the pointers null and the tick and custom
    // callbacks unset.
    auto* loop = new(calloc(1, sizeof(TavoEventLoop))) TavoEventLoop{};
    // The allocating thread becomes the owner for the loop's whole life; the owner checks reject
    // calls from any other.
    loop->thread_id = tavo_thread_get_current_id();
    // Clears what an earlier user of this slot on the same task may have left, which would
    // otherwise wake the new loop for no reason.
    xTaskNotifyStateClearIndexed(nullptr, tavo_event_loop_notification_index);
    ulTaskNotifyValueClearIndexed(nullptr, tavo_event_loop_notification_index, 0xFFFFFFFFU);
    return loop;
}

// Must run in the owner thread after the loop has stopped, with no active timer and no
// subscription left.
void tavo_event_loop_free(TavoEventLoop* loop) {
    tavo_event_loop_check_owner(loop);
    tavo_check(loop->state == TavoEventLoopStateStopped);
    // Freeing a timer only queues a request, so timers freed after the loop stopped are released
    // here, before the list is checked.
    tavo_event_loop_apply_timer_requests(loop);
    tavo_check(loop->timer_list.empty());
    tavo_check(loop->waiting_list.empty());
    // Live subscriptions would leave the primitives' links pointing into freed memory.
    tavo_check(loop->tree.empty());
    const uint32_t flags =
        ulTaskNotifyValueClearIndexed(nullptr, tavo_event_loop_notification_index, 0xFFFFFFFFU);
    if(flags != 0) {
        TAVO_LOG_D(tavo_event_loop_tag, "Some events were not processed: 0x%lx", static_cast<unsigned long>(flags));
    }
    // The object was built with placement new in calloc memory, so its destructor is called by
    // hand to release the container nodes. Callbacks still pended are dropped without being run.
    loop->~TavoEventLoop();
    free(loop);
}

void tavo_event_loop_run(TavoEventLoop* loop) {
    tavo_event_loop_check_owner(loop);
    TavoThread* thread = tavo_thread_get_current();
    // The exit handler is installed only if the thread has none, and at the end it is removed only
    // if it is still this one, so a handler set by other code is kept.
    if(thread != nullptr && tavo_thread_get_signal_callback(thread) == nullptr) {
        tavo_thread_set_signal_callback(thread, tavo_event_loop_signal_callback, loop);
    }
    // Time spent between setting the tick and running the loop must not count, or a burst of
    // overdue ticks would follow.
    if(loop->tick.callback != nullptr) loop->tick.prev_time = tavo_get_tick();
    loop->state = TavoEventLoopStateRunning;
    tavo_event_loop_raise_queued(loop);

    for(;;) {
        uint32_t flags = 0;
        // Nothing is cleared on entry, so bits raised before the wait still count, and even a stop
        // raised before the run ends it at once. Known bits are cleared on exit. A timeout skips
        // the flags and goes on to the timers.
        if(xTaskNotifyWaitIndexed(tavo_event_loop_notification_index, 0, tavo_event_loop_flags_all, &flags,
                                  tavo_event_loop_wait_time(loop)) == pdTRUE) {
            if(flags & TavoEventLoopFlagStop) break;
            if(flags & TavoEventLoopFlagEvent) tavo_event_loop_serve_item(loop);
            if(flags & TavoEventLoopFlagTimer) tavo_event_loop_apply_timer_requests(loop);
            if(flags & TavoEventLoopFlagPending) tavo_event_loop_run_pending(loop);
            if(flags & TavoEventLoopFlagCustom) tavo_event_loop_serve_custom(loop);
        }
        // A pass runs one timer or the tick, not both. Whatever else is due makes the next wait
        // time 0 and is served on the following pass.
        if(!tavo_event_loop_fire_timer(loop)) tavo_event_loop_run_tick(loop);
    }

    loop->state = TavoEventLoopStateStopped;
    if(thread != nullptr && tavo_thread_get_signal_callback(thread) == tavo_event_loop_signal_callback) {
        tavo_thread_set_signal_callback(thread, nullptr, nullptr);
    }
}

void tavo_event_loop_tick_set(TavoEventLoop* loop, uint32_t interval, TavoEventLoopTickCallback callback,
                              void* context) {
    tavo_event_loop_check_owner(loop);
    // An interval of 0 would be due on every pass and would stop the loop from ever sleeping. It
    // is accepted only with a null callback, which turns the tick off.
    tavo_check(callback == nullptr || interval != 0);
    loop->tick = {interval, tavo_get_tick(), callback, context};
}

void tavo_event_loop_pend_callback(TavoEventLoop* loop, TavoEventLoopPendingCallback callback, void* context) {
    tavo_event_loop_check_owner(loop);
    tavo_check(callback != nullptr);
    loop->pending_queue.push_front({callback, context});
    tavo_event_loop_raise(loop, TavoEventLoopFlagPending);
}

void tavo_event_loop_set_custom_event_callback(TavoEventLoop* loop, TavoEventLoopCustomEventCallback callback,
                                               void* context) {
    tavo_event_loop_check_owner(loop);
    tavo_check(callback != nullptr);
    TavoCriticalGuard guard;
    loop->custom.callback = callback;
    loop->custom.context = context;
    // Events set before there was a callback are still stored, but their wake-up may already be
    // spent, so it is raised again.
    if(loop->custom.events != 0) tavo_event_loop_raise(loop, TavoEventLoopFlagCustom);
}

void tavo_event_loop_object_subscribe(TavoEventLoop* loop, void* object, const TavoEventLoopContract* contract,
                                      TavoEventLoopEvent event, TavoEventLoopEventCallback callback,
                                      void* context) {
    tavo_event_loop_check_owner(loop);
    tavo_check(object != nullptr && contract != nullptr && callback != nullptr);
    // The tree is keyed by object alone, so one loop can watch an object in one direction only.
    tavo_check(!loop->tree.contains(object));
    const TavoEventLoopEvent direction = tavo_event_loop_direction(event);
    auto* item = static_cast<TavoEventLoopItem*>(calloc(1, sizeof(TavoEventLoopItem)));
    *item = {loop, event, object, contract, callback, context, {}};
    loop->tree.emplace(object, item);
    {
        TavoCriticalGuard guard;
        TavoEventLoopItem** slot = tavo_event_loop_link_slot(contract->get_link(object), event);
        // Each direction of an object has a single slot, so a second loop cannot watch the same
        // direction either.
        tavo_check(*slot == nullptr);
        *slot = item;
    }
    // An object that is ready already may send no further notification, so a level item is queued
    // at once, while an edge item waits for the next change. The level is read after the slot is
    // filled; the other way round, a change in between would be missed.
    if(!(event & TavoEventLoopEventFlagEdge) && contract->get_level(object, direction)) {
        tavo_event_loop_item_notify(item);
    }
}

// This and the next three wrappers pair an object type with its contract. The pair must match,
// because the contract casts the untyped pointer back.
void tavo_event_loop_subscribe_message_queue(TavoEventLoop* loop, TavoMessageQueue* queue,
                                             TavoEventLoopEvent event, TavoEventLoopEventCallback callback,
                                             void* context) {
    tavo_event_loop_object_subscribe(loop, queue, &tavo_message_queue_event_loop_contract, event, callback, context);
}

void tavo_event_loop_subscribe_semaphore(TavoEventLoop* loop, TavoSemaphore* semaphore, TavoEventLoopEvent event,
                                         TavoEventLoopEventCallback callback, void* context) {
    tavo_event_loop_object_subscribe(loop, semaphore, &tavo_semaphore_event_loop_contract, event, callback, context);
}

void tavo_event_loop_subscribe_event_flag(TavoEventLoop* loop, TavoEventFlag* flag, TavoEventLoopEvent event,
                                          TavoEventLoopEventCallback callback, void* context) {
    tavo_event_loop_object_subscribe(loop, flag, &tavo_event_flag_event_loop_contract, event, callback, context);
}

void tavo_event_loop_subscribe_stream_buffer(TavoEventLoop* loop, TavoStreamBuffer* stream_buffer,
                                             TavoEventLoopEvent event, TavoEventLoopEventCallback callback,
                                             void* context) {
    tavo_event_loop_object_subscribe(loop, stream_buffer, &tavo_stream_buffer_event_loop_contract, event, callback,
                                     context);
}

// Ends a subscription, also from inside a callback. The object must still exist, because its link
// is reached through the contract.
void tavo_event_loop_unsubscribe(TavoEventLoop* loop, void* object) {
    tavo_event_loop_check_owner(loop);
    auto entry = loop->tree.find(object);
    tavo_check(entry != loop->tree.end());
    TavoEventLoopItem* item = entry->second;
    tavo_check(item->owner == loop);
    loop->tree.erase(entry);
    {
        // The slot and the waiting list are cleared in one step under the guard that notifiers
        // also take, so afterwards no notifier can reach the item and it can be freed.
        TavoCriticalGuard guard;
        TavoEventLoopItem** slot = tavo_event_loop_link_slot(item->contract->get_link(object), item->event);
        tavo_check(*slot == item);
        *slot = nullptr;
        if(TavoEventLoopWaitingList::is_linked(item)) loop->waiting_list.unlink(item);
        // The running item is freed by the loop once its callback returns.
        if(item == loop->current_item) {
            item->owner = nullptr;
            return;
        }
    }
    free(item);
}

// Gives false inside the callback of a Once item, which has left the tree before the callback
// runs.
bool tavo_event_loop_is_subscribed(TavoEventLoop* loop, void* object) {
    tavo_event_loop_check_owner(loop);
    return loop->tree.contains(object);
}

TavoEventLoopTimer* tavo_event_loop_timer_alloc(TavoEventLoop* loop, TavoEventLoopTimerCallback callback,
                                                TavoEventLoopTimerType type, void* context) {
    tavo_event_loop_check_owner(loop);
    tavo_check(callback != nullptr);
    tavo_check(type == TavoEventLoopTimerTypeOnce || type == TavoEventLoopTimerTypePeriodic);
    // Zeroed memory means no request, not active and interval 0; the timer does nothing until it
    // is started.
    auto* timer = static_cast<TavoEventLoopTimer*>(calloc(1, sizeof(TavoEventLoopTimer)));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == TavoEventLoopTimerTypePeriodic;
    return timer;
}

void tavo_event_loop_timer_start(TavoEventLoopTimer* timer, uint32_t interval_ms) {
    tavo_event_loop_timer_request_start(timer, interval_ms);
}

void tavo_event_loop_timer_restart(TavoEventLoopTimer* timer) {
    tavo_check(timer != nullptr);
    // Uses the interval that was last applied, not one that is still queued.
    tavo_event_loop_timer_request_start(timer, timer->interval);
}

void tavo_event_loop_timer_stop(TavoEventLoopTimer* timer) {
    tavo_event_loop_timer_request(timer, TavoEventLoopTimerRequestStop);
}

void tavo_event_loop_timer_free(TavoEventLoopTimer* timer) {
    tavo_event_loop_timer_request(timer, TavoEventLoopTimerRequestFree);
}

uint32_t tavo_event_loop_timer_get_interval(TavoEventLoopTimer* timer) {
    tavo_check(timer != nullptr);
    tavo_event_loop_check_owner(timer->owner);
    // After a start with 200 on a timer running at 100, this still gives 100 until the loop has
    // applied the request.
    return timer->interval;
}

// Has no owner check, so other threads and interrupts may call it. The callback that is running
// finishes first, and the loop ends when it next reads its flags.
void tavo_event_loop_stop(TavoEventLoop* loop) {
    tavo_check(loop != nullptr);
    tavo_event_loop_raise(loop, TavoEventLoopFlagStop);
}

void tavo_event_loop_set_custom_event(TavoEventLoop* loop, uint32_t events) {
    tavo_check(loop != nullptr);
    TavoCriticalGuard guard;
    // The OR is a read and a write, so it needs the guard against other setters and the loop.
    // Setting 0x1 and then 0x4 before the loop serves them gives one callback with 0x5.
    loop->custom.events |= events;
    tavo_event_loop_raise(loop, TavoEventLoopFlagCustom);
}

void tavo_event_loop_link_notify(TavoEventLoopLink* link, TavoEventLoopEvent event) {
    tavo_assert(link != nullptr);
    if(!(event & TavoEventLoopEventMask)) tavo_crash(nullptr);
    // Held from reading the slot until the item is queued, so that unsubscribe cannot free the
    // item in between. Callers such as the event flag already hold a guard here, so guards must
    // nest.
    TavoCriticalGuard guard;
    TavoEventLoopItem* item = (event & TavoEventLoopEventIn) ? link->item_in : link->item_out;
    if(item != nullptr) tavo_event_loop_item_notify(item);
}
