/*
 * Drives event loops on the simulated kernel and compares what their callbacks recorded, often
 * with tick times, against exact expected traces. A typical test allocates a loop in the thread
 * that will run it, attaches queues, timers or other sources, and calls run, which blocks until a
 * callback, another thread or an interrupt requests a stop. Callbacks are plain functions, so
 * their state travels through the context pointer and must outlive the run. Teardown unsubscribes
 * the objects before the loop is freed, because freeing a loop with a subscription left crashes.
 * The death test at the end checks such misuse.
 */
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "tavo_event_loop.h"
#include "tavo_kernel.h"

namespace {

// Stops the loop the moment it goes idle: the stopper runs below the loop's thread, so it only
// gets the core while the loop waits.
void run_until_idle(TavoEventLoop* loop) {
    // Spawned before the run, because an idle loop does not return by itself. The caller must run
    // above low priority, or the stopper could stop the loop before the queued work is served.
    TavoThread* stopper = tavotest::spawn("stopper", TavoThreadPriorityLow, [loop] { tavo_event_loop_stop(loop); });
    tavo_event_loop_run(loop);
    tavo_thread_join(stopper);
    tavo_thread_free(stopper);
}

// Shared by the callbacks of one case; each appends its mark to the text, so the string is the
// order in which they ran.
struct Trace {
    std::string text;
    TavoEventLoop* loop = nullptr;
    TavoEventLoopTimer* probe = nullptr; // '!' once the pass has applied the timer requests
};

// Starting a timer only files a request, and the interval reads 0 until the loop has applied it. A
// nonzero interval thus tells a callback that it runs after that step: the first item gives a
// plain 'a', the pending callback gives 'P!'.
void note_requests_applied(Trace* trace) {
    if(tavo_event_loop_timer_get_interval(trace->probe) != 0) trace->text += '!';
}

struct QueueItem {
    Trace* trace;
    char mark;
};

// Takes the single message, which empties the queue, so the loop has no reason to call again for
// it. The timeout is 0 because the loop calls only when a message is there, and waiting would
// block the loop's own thread.
void take_one(void* object, void* context) {
    auto* item = static_cast<QueueItem*>(context);
    uint32_t message;
    EXPECT_EQ(tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0), TavoStatusOk);
    item->trace->text += item->mark;
    note_requests_applied(item->trace);
}

// Everything is prepared before the run, so the order in the trace is the loop's choice. Pass one
// gives a, P!, Q, C and x; pass two gives b! and y; the tick's K follows when no expired timer is
// left. Q comes before C, so a callback pended by a pending callback still runs in the same pass.
TEST(EventLoop, OrderOfWorkPerPass) {
    // a, b: items; P, Q: pending (Q pended by P); C: custom; x, y: expired timers; K: tick (stops);
    // '!': the item or pending callback ran after the pass applied the timer requests.
    struct Case {
        const char* name;
        // Requests a stop before the first run, which must then return without serving anything
        // and lose none of the queued work.
        bool stop_first;
        const char* first_run;
        // Null when the case needs one run.
        const char* second_run;
    };
    const Case cases[] = {
        {"one item, requests, pending, custom, one timer per pass, then the tick", false, "aP!QCxb!yK", nullptr},
        {"stop drops its wake-up, a second run serves what was queued", true, "", "aP!QCxb!yK"},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Trace trace;
            TavoEventLoop* loop = tavo_event_loop_alloc();
            trace.loop = loop;
            TavoMessageQueue* queues[2] = {tavo_message_queue_alloc(1, 4), tavo_message_queue_alloc(1, 4)};
            QueueItem items[2] = {{&trace, 'a'}, {&trace, 'b'}};
            for(int i = 0; i < 2; i++) {
                const uint32_t message = 1;
                // The message is in the queue before the subscription exists, so no later put
                // announces it. Subscribing must itself find the queue ready.
                tavo_message_queue_put(queues[i], &message, 0);
                // The loop keeps the pointer to the item, so the array has to live until the queue
                // is unsubscribed.
                tavo_event_loop_subscribe_message_queue(loop, queues[i], TavoEventLoopEventIn, take_one, &items[i]);
            }
            tavo_event_loop_pend_callback(loop, [](void* context) {
                auto* t = static_cast<Trace*>(context);
                t->text += 'P';
                note_requests_applied(t);
                tavo_event_loop_pend_callback(t->loop, [](void* inner) { static_cast<Trace*>(inner)->text += 'Q'; }, t);
            }, &trace);
            tavo_event_loop_set_custom_event_callback(
                loop, [](uint32_t, void* context) { static_cast<Trace*>(context)->text += 'C'; }, &trace);
            // Set before the run starts; the event has to wait in the loop until the first pass
            // reaches the custom step.
            tavo_event_loop_set_custom_event(loop, 1);
            TavoEventLoopTimer* x = tavo_event_loop_timer_alloc(
                loop, [](void* context) { static_cast<Trace*>(context)->text += 'x'; }, TavoEventLoopTimerTypeOnce, &trace);
            TavoEventLoopTimer* y = tavo_event_loop_timer_alloc(
                loop, [](void* context) { static_cast<Trace*>(context)->text += 'y'; }, TavoEventLoopTimerTypeOnce, &trace);
            // An interval of 0 is allowed for a one-shot timer and makes it due at once. Both are
            // due together, so x fires first because it was started first, and y has to wait for
            // the next pass.
            tavo_event_loop_timer_start(x, 0);
            tavo_event_loop_timer_start(y, 0);
            trace.probe = tavo_event_loop_timer_alloc(loop, [](void*) {}, TavoEventLoopTimerTypeOnce, nullptr);
            // Far longer than the run lasts, so the probe does not fire and only its interval is
            // read.
            tavo_event_loop_timer_start(trace.probe, 1000);
            // The tick's turn comes after all other work, so stopping here ends the run once every
            // other mark has been written.
            tavo_event_loop_tick_set(loop, 1, [](void* context) {
                auto* t = static_cast<Trace*>(context);
                t->text += 'K';
                tavo_event_loop_stop(t->loop);
            }, &trace);
            if(c.stop_first) tavo_event_loop_stop(loop);

            tavo_event_loop_run(loop);
            EXPECT_EQ(trace.text, c.first_run);
            if(c.second_run) {
                trace.text.clear();
                tavo_event_loop_run(loop);
                EXPECT_EQ(trace.text, c.second_run);
            }
            // The loop watches the queue until it is unsubscribed, so that has to happen before
            // the queue is freed.
            for(TavoMessageQueue* queue : queues) {
                tavo_event_loop_unsubscribe(loop, queue);
                tavo_message_queue_free(queue);
            }
            tavo_event_loop_timer_free(x);
            tavo_event_loop_timer_free(y);
            tavo_event_loop_timer_free(trace.probe);
            tavo_event_loop_free(loop);
        }
    });
}

// Each entry of seen pairs a callback's mark with the ticks passed since start; ticks counts the
// tick callbacks so far.
struct TickLog {
    std::vector<std::pair<char, uint32_t>> seen;
    uint32_t start;
    TavoEventLoop* loop;
    TavoMessageQueue* queue;
    int ticks;
};

void tick_log(TickLog* log, char mark) {
    log->seen.emplace_back(mark, tavo_get_tick() - log->start);
}

// The first tick puts three messages (one is taken per pass) and keeps the loop 35 ms, past a
// timer due at 20: the late ticks come one per pass, after that pass's item, not in the pass in
// which the timer fires, and the tick keeps its 10 ms grid.
TEST(EventLoop, TickCatchesUpOncePerPassOnItsGrid) {
    // The tick at 10 blocks until 45, so the ticks due at 20, 30 and 40 are late. The first pass
    // at 45 gives q and t, the second q and K, the third q and K, the fourth the last late K. The
    // next ticks come at 50 and 60, not at 55 and 65, since the grid does not shift.
    tavotest::run([] {
        TickLog log{{}, 0, tavo_event_loop_alloc(), tavo_message_queue_alloc(4, 4), 0};
        tavo_event_loop_subscribe_message_queue(log.loop, log.queue, TavoEventLoopEventIn, [](void* object, void* context) {
            uint32_t message;
            // Takes one message per call, so the three messages need three passes.
            tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0);
            tick_log(static_cast<TickLog*>(context), 'q');
        }, &log);
        tavo_event_loop_tick_set(log.loop, 10, [](void* context) {
            auto* l = static_cast<TickLog*>(context);
            tick_log(l, 'K');
            // The sixth tick is the one at 60. The stop is checked before the early return, which
            // keeps later ticks from filling the queue and blocking again.
            if(++l->ticks == 6) tavo_event_loop_stop(l->loop);
            if(l->ticks > 1) return;
            const uint32_t message = 1;
            for(int i = 0; i < 3; i++) tavo_message_queue_put(l->queue, &message, 0);
            // A delay in ticks lasts exactly as asked, from 10 to 45; a delay in milliseconds
            // would take one tick more.
            tavo_delay_tick(35);
        }, &log);
        TavoEventLoopTimer* timer = tavo_event_loop_timer_alloc(
            log.loop, [](void* context) { tick_log(static_cast<TickLog*>(context), 't'); }, TavoEventLoopTimerTypeOnce, &log);
        tavo_event_loop_timer_start(timer, 20);
        // Taken last, so the expected times count from the start of the run. They hold because the
        // setup above takes no whole tick.
        log.start = tavo_get_tick();
        tavo_event_loop_run(log.loop);
        const std::vector<std::pair<char, uint32_t>> expected = {{'K', 10}, {'q', 45}, {'t', 45}, {'q', 45},
                                                                 {'K', 45}, {'q', 45}, {'K', 45}, {'K', 45},
                                                                 {'K', 50}, {'K', 60}};
        EXPECT_EQ(log.seen, expected);
        tavo_event_loop_timer_free(timer);
        tavo_event_loop_unsubscribe(log.loop, log.queue);
        tavo_message_queue_free(log.queue);
        tavo_event_loop_free(log.loop);
    });
}

// Every operation that makes a watched primitive ready, from a thread or an interrupt, reaches the
// loop, and the loop's own readiness check then agrees.
struct Readiness {
    const char* name;
    TavoEventLoopEvent direction;
    void* (*alloc)(); // not ready in that direction yet
    const TavoEventLoopContract* contract;
    // Makes the object ready in the watched direction; it runs in the operator thread or in an
    // interrupt, so it must not wait.
    void (*operate)(void* object);
    bool from_isr;
    // Whether the loop is expected to call the subscriber at all; false for an operation that
    // leaves the object not ready.
    bool called;
    void (*release)(void* object);
};

// Lives outside any function, so the setup and the operations can pass its address from a thread
// or an interrupt.
const uint32_t one_message = 1;
// The low 24 bits. A flag with all of them set has no bit left to set, which makes it not ready
// for Out.
constexpr uint32_t all_flag_bits = 0x00FFFFFFU;

// The table keeps objects as void pointers so that one loop can handle all four kinds. These casts
// are right only for an object from the matching alloc function of the same row.
TavoMessageQueue* as_queue(void* object) { return static_cast<TavoMessageQueue*>(object); }
TavoSemaphore* as_semaphore(void* object) { return static_cast<TavoSemaphore*>(object); }
TavoEventFlag* as_flag(void* object) { return static_cast<TavoEventFlag*>(object); }
TavoStreamBuffer* as_stream(void* object) { return static_cast<TavoStreamBuffer*>(object); }

void* empty_queue() { return tavo_message_queue_alloc(1, 4); }
// One message fills the capacity of one, so the queue is not ready for Out until a message is
// taken.
void* full_queue() {
    TavoMessageQueue* queue = tavo_message_queue_alloc(1, 4);
    tavo_message_queue_put(queue, &one_message, 0);
    return queue;
}
// The timeout of 0 lets the same function serve the interrupt rows, where waiting is impossible.
void put_message(void* object) { EXPECT_EQ(tavo_message_queue_put(as_queue(object), &one_message, 0), TavoStatusOk); }
void get_message(void* object) {
    uint32_t message;
    EXPECT_EQ(tavo_message_queue_get(as_queue(object), &message, 0), TavoStatusOk);
}
void free_queue(void* object) { tavo_message_queue_free(as_queue(object)); }

// With a maximum of 2 and a count of 0 there is nothing to acquire, so it is not ready for In. The
// full one below starts at its maximum and has no room for a release, so it is not ready for Out.
void* empty_semaphore() { return tavo_semaphore_alloc(2, 0); }
void* full_semaphore() { return tavo_semaphore_alloc(2, 2); }
void release_semaphore(void* object) { EXPECT_EQ(tavo_semaphore_release(as_semaphore(object)), TavoStatusOk); }
void acquire_semaphore(void* object) { EXPECT_EQ(tavo_semaphore_acquire(as_semaphore(object), 0), TavoStatusOk); }
void free_semaphore(void* object) { tavo_semaphore_free(as_semaphore(object)); }

void* clear_flag() { return tavo_event_flag_alloc(); }
void* full_flag() {
    TavoEventFlag* flag = tavo_event_flag_alloc();
    tavo_event_flag_set(flag, all_flag_bits);
    return flag;
}
void set_bit(void* object) { tavo_event_flag_set(as_flag(object), 0x1); }
void clear_bit(void* object) { tavo_event_flag_clear(as_flag(object), 0x1); }
// The wait finds its bit set and returns the value from before it clears that bit, hence all 24
// bits. The clearing is what makes the flag ready for Out.
void wait_bit(void* object) { EXPECT_EQ(tavo_event_flag_wait(as_flag(object), 0x1, TavoFlagWaitAny, 0), all_flag_bits); }
void free_flag(void* object) { tavo_event_flag_free(as_flag(object)); }

// The second argument is the trigger level, the number of bytes that makes the stream ready for
// In. Two bytes reach a level of 2 but stay below a level of 4.
void* stream_trigger_2() { return tavo_stream_buffer_alloc(8, 2); }
void* stream_trigger_4() { return tavo_stream_buffer_alloc(8, 4); }
// Two bytes fill the buffer of two; taking one out makes room and so makes it ready for Out.
void* full_stream() {
    TavoStreamBuffer* stream = tavo_stream_buffer_alloc(2, 1);
    tavo_stream_buffer_send(stream, "ab", 2, 0);
    return stream;
}
void send_two(void* object) { EXPECT_EQ(tavo_stream_buffer_send(as_stream(object), "ab", 2, 0), 2u); }
void receive_one(void* object) {
    char byte;
    EXPECT_EQ(tavo_stream_buffer_receive(as_stream(object), &byte, 1, 0), 1u);
}
void free_stream(void* object) { tavo_stream_buffer_free(as_stream(object)); }

// Context of the subscriber: it counts its calls and gives the callback the loop to stop.
struct Served {
    TavoEventLoop* loop;
    int calls;
};

// Each row starts with an object that is not ready, lets another thread or an interrupt change it
// while the loop waits, and checks whether the subscriber was called. The row below the trigger
// level is the counterexample in which no call may come.
TEST(EventLoop, EachPrimitiveTellsItsInAndOutSubscriber) {
    const auto in = TavoEventLoopEventIn;
    const auto out = TavoEventLoopEventOut;
    const TavoEventLoopContract* queue = &tavo_message_queue_event_loop_contract;
    const TavoEventLoopContract* semaphore = &tavo_semaphore_event_loop_contract;
    const TavoEventLoopContract* flag = &tavo_event_flag_event_loop_contract;
    const TavoEventLoopContract* stream = &tavo_stream_buffer_event_loop_contract;
    const Readiness cases[] = {
        {"queue put", in, empty_queue, queue, put_message, false, true, free_queue},
        {"queue put from an interrupt", in, empty_queue, queue, put_message, true, true, free_queue},
        {"queue get", out, full_queue, queue, get_message, false, true, free_queue},
        {"semaphore release", in, empty_semaphore, semaphore, release_semaphore, false, true, free_semaphore},
        {"semaphore release from an interrupt", in, empty_semaphore, semaphore, release_semaphore, true, true, free_semaphore},
        {"semaphore acquire", out, full_semaphore, semaphore, acquire_semaphore, false, true, free_semaphore},
        {"event flag set", in, clear_flag, flag, set_bit, false, true, free_flag},
        {"event flag set from an interrupt", in, clear_flag, flag, set_bit, true, true, free_flag},
        {"event flag clear", out, full_flag, flag, clear_bit, false, true, free_flag},
        {"event flag clear from an interrupt", out, full_flag, flag, clear_bit, true, true, free_flag},
        {"event flag wait", out, full_flag, flag, wait_bit, false, true, free_flag},
        {"stream send reaching the trigger level", in, stream_trigger_2, stream, send_two, false, true, free_stream},
        {"stream send from an interrupt", in, stream_trigger_2, stream, send_two, true, true, free_stream},
        {"stream send below the trigger level", in, stream_trigger_4, stream, send_two, false, false, free_stream},
        {"stream receive", out, full_stream, stream, receive_one, false, true, free_stream},
    };
    tavotest::run([&] {
        for(const Readiness& c : cases) {
            SCOPED_TRACE(c.name);
            Served served{tavo_event_loop_alloc(), 0};
            void* object = c.alloc();
            // Subscribes through the contract directly, so one call fits each kind of object. The
            // callback leaves the object ready, so the stop is what keeps the loop from calling it
            // again and the count at 1.
            tavo_event_loop_object_subscribe(served.loop, object, c.contract, c.direction, [](void*, void* context) {
                auto* s = static_cast<Served*>(context);
                s->calls++;
                tavo_event_loop_stop(s->loop);
            }, &served);
            TavoEventLoopTimer* until = tavo_event_loop_timer_alloc(
                served.loop, [](void* loop) { tavo_event_loop_stop(static_cast<TavoEventLoop*>(loop)); },
                TavoEventLoopTimerTypeOnce, served.loop);
            // Ends the run when no callback comes. Without it, the row that expects no call would
            // wait forever.
            tavo_event_loop_timer_start(until, 100);
            TavoThread* other = tavotest::spawn("operator", TavoThreadPriorityHigh, [&] {
                // Gives the loop time to go to sleep first, so the operation has to wake it rather
                // than be found by the first check.
                tavo_delay_tick(5);
                if(c.from_isr) {
                    tavotest::run_in_isr([&] { c.operate(object); });
                } else {
                    c.operate(object);
                }
            });
            tavo_event_loop_run(served.loop);
            EXPECT_EQ(served.calls, c.called ? 1 : 0);
            // The operator uses the object and this case's variables by reference, so it must be
            // finished before they go. The object itself is released last, after the loop has let
            // go of it.
            tavo_thread_join(other);
            tavo_thread_free(other);
            tavo_event_loop_unsubscribe(served.loop, object);
            tavo_event_loop_timer_free(until);
            tavo_event_loop_free(served.loop);
            c.release(object);
        }
    });
}

// Each entry of fired pairs a timer's name with the ticks since start; the loop is stopped when
// there are stop_after entries.
struct TimerLog {
    std::vector<std::pair<char, uint32_t>> fired;
    uint32_t start;
    TavoEventLoop* loop;
    size_t stop_after;
};

struct NamedTimer {
    TimerLog* log;
    char name;
    uint32_t block_ticks;
};

// Notes the time before any blocking, so the entry shows when the callback began. The stop request
// comes before the delay but takes effect only after the callback has returned.
void record_timer(void* context) {
    auto* timer = static_cast<NamedTimer*>(context);
    timer->log->fired.emplace_back(timer->name, tavo_get_tick() - timer->log->start);
    if(timer->log->fired.size() == timer->log->stop_after) tavo_event_loop_stop(timer->log->loop);
    // Only the first call keeps the loop busy.
    if(timer->block_ticks) tavo_delay_tick(timer->block_ticks);
    timer->block_ticks = 0;
}

// In the first case b and d share the deadline 10 and fire in the order they were started, though
// c was started between them. In the second, p fires at 100 and blocks until 450; the deadlines
// 200, 300 and 400 are merged into one call at 450, and the next comes at 500, on the old grid.
TEST(EventLoop, TimersFireByDeadlineInStartOrderAndCatchUp) {
    struct Timer {
        char name;
        uint32_t interval;
        TavoEventLoopTimerType type;
        uint32_t block_ticks; // how long its first callback keeps the loop busy
    };
    struct Case {
        const char* name;
        std::vector<Timer> timers;
        std::vector<std::pair<char, uint32_t>> expected;
    };
    const Case cases[] = {
        {"by deadline, equal ones in start order",
         {{'a', 30, TavoEventLoopTimerTypeOnce, 0},
          {'b', 10, TavoEventLoopTimerTypeOnce, 0},
          {'c', 20, TavoEventLoopTimerTypeOnce, 0},
          {'d', 10, TavoEventLoopTimerTypeOnce, 0}},
         {{'b', 10}, {'d', 10}, {'c', 20}, {'a', 30}}},
        {"a periodic timer blocked for 350 ms fires once, then keeps its grid",
         {{'p', 100, TavoEventLoopTimerTypePeriodic, 350}},
         {{'p', 100}, {'p', 450}, {'p', 500}}},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TavoEventLoop* loop = tavo_event_loop_alloc();
            // The number of expected entries is also the stopping point, so a surplus call takes
            // the place of an expected one and the comparison fails.
            TimerLog log{{}, tavo_get_tick(), loop, c.expected.size()};
            std::vector<NamedTimer> contexts;
            // The timers keep pointers to the elements. Without the reserve, a later push_back
            // could move them and leave those pointers dangling.
            contexts.reserve(c.timers.size());
            std::vector<TavoEventLoopTimer*> timers;
            for(const Timer& t : c.timers) {
                contexts.push_back({&log, t.name, t.block_ticks});
                TavoEventLoopTimer* timer = tavo_event_loop_timer_alloc(loop, record_timer, t.type, &contexts.back());
                tavo_event_loop_timer_start(timer, t.interval);
                timers.push_back(timer);
            }
            tavo_event_loop_run(loop);
            EXPECT_EQ(log.fired, c.expected);
            for(TavoEventLoopTimer* timer : timers) tavo_event_loop_timer_free(timer);
            tavo_event_loop_free(loop);
        }
    });
}

// Context for both callbacks: the one that cancels the timer and the timer's own, which counts how
// often it fired.
struct DueTimer {
    TavoEventLoop* loop;
    TavoEventLoopTimer* timer;
    bool free;  // free the timer, else stop it
    int fired;
};

void count_fire(void* context) {
    static_cast<DueTimer*>(context)->fired++;
}

// Waits until the timer is due, then stops or frees it and stops the loop.
void cancel_due_timer(void* context) {
    // The delay of 10 ms outlasts the timer's 5 ticks, so the timer falls due while this callback
    // keeps the loop busy. The pass reaches its timer step later, when the timer is already
    // stopped or freed.
    auto* due = static_cast<DueTimer*>(context);
    tavo_delay_ms(10);
    if(due->free) {
        tavo_event_loop_timer_free(due->timer);
    } else {
        tavo_event_loop_timer_stop(due->timer);
    }
    tavo_event_loop_stop(due->loop);
}

// Adapts the cancelling callback to the signature of a custom event callback; the event bits are
// not needed.
void cancel_due_timer_custom(uint32_t, void* context) {
    cancel_due_timer(context);
}

// Pending and custom callbacks both run after the pass has applied the timer requests and before
// it fires timers. The timer is therefore armed when the callback starts and due when it ends, and
// the cancellation must still win.
TEST(EventLoop, ATimerStoppedOrFreedInThePassItFallsDueNeverFires) {
    struct Case {
        const char* name;
        bool free;
        bool from_pending;  // else from the custom event callback
    };
    const Case cases[] = {
        {"stopped by a pending callback", false, true},
        {"freed by a pending callback", true, true},
        {"stopped by the custom event callback", false, false},
        {"freed by the custom event callback", true, false},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TavoEventLoop* loop = tavo_event_loop_alloc();
            DueTimer due{loop, nullptr, c.free, 0};
            due.timer = tavo_event_loop_timer_alloc(loop, count_fire, TavoEventLoopTimerTypeOnce, &due);
            tavo_event_loop_timer_start(due.timer, 5);
            if(c.from_pending) {
                tavo_event_loop_pend_callback(loop, cancel_due_timer, &due);
            } else {
                tavo_event_loop_set_custom_event_callback(loop, cancel_due_timer_custom, &due);
                tavo_event_loop_set_custom_event(loop, 1);
            }
            tavo_event_loop_run(loop);
            EXPECT_EQ(due.fired, 0);
            // In the other cases the callback has freed the timer already, and a second free would
            // use a dead pointer.
            if(!c.free) tavo_event_loop_timer_free(due.timer);
            tavo_event_loop_free(loop);
        }
    });
}

// One per queue, with its own mark but a shared trace, so the trace shows how the calls for the
// two queues interleave. A stop_at of 0 means no limit.
struct Watch {
    std::string* trace;
    char mark;
    TavoEventLoop* loop;
    bool take;
    size_t stop_at;
    bool subscribed_inside;
};

void watch_queue(void* object, void* context) {
    auto* watch = static_cast<Watch*>(context);
    *watch->trace += watch->mark;
    // The length of the shared trace is the number of calls for both queues together. It is at
    // least 1 here, so a stop_at of 0 does not match.
    if(watch->trace->size() == watch->stop_at) tavo_event_loop_stop(watch->loop);
    // Asked from inside the callback, because a subscription with the once flag must be gone
    // before its callback runs, not just after it.
    watch->subscribed_inside = tavo_event_loop_is_subscribed(watch->loop, object);
    uint32_t message;
    if(watch->take) tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0);
}

// Each queue holds two messages. With level, a is queued again behind b after each call, which
// gives abab. With edge, the two puts before the run merge into one call, so one message stays
// behind. Once also gives a single call, but ends the subscription.
TEST(EventLoop, LevelEdgeAndOnceRequeueing) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool take;
        const char* expected; // two queues a and b of two messages each, served until idle
        size_t stop_at;       // or until this many calls
        uint32_t left_in_a;
        bool still_subscribed;
    };
    const Case cases[] = {
        {"level: re-queued behind the other ready item until empty", 0, true, "abab", 0, 0, true},
        {"level: a callback that takes nothing is called again", 0, false, "ababab", 6, 2, true},
        {"edge: merged notifications give one call", TavoEventLoopEventFlagEdge, true, "ab", 0, 1, true},
        {"once: one call, gone inside its callback", TavoEventLoopEventFlagOnce, true, "ab", 0, 1, false},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string trace;
            TavoEventLoop* loop = tavo_event_loop_alloc();
            TavoMessageQueue* queues[2] = {tavo_message_queue_alloc(2, 4), tavo_message_queue_alloc(2, 4)};
            Watch watches[2] = {{&trace, 'a', loop, c.take, c.stop_at, false}, {&trace, 'b', loop, c.take, c.stop_at, false}};
            // Combining the direction with the flags gives an integer, which C++ does not turn
            // back into the enum by itself.
            const auto event = static_cast<TavoEventLoopEvent>(TavoEventLoopEventIn | c.flags);
            for(int i = 0; i < 2; i++) {
                tavo_event_loop_subscribe_message_queue(loop, queues[i], event, watch_queue, &watches[i]);
            }
            const uint32_t message = 1;
            // The puts alternate between the queues and come after the subscriptions, so a is
            // announced before b, and each queue is announced twice before the loop first looks.
            for(int n = 0; n < 2; n++) {
                for(TavoMessageQueue* queue : queues) tavo_message_queue_put(queue, &message, 0);
            }
            // A callback that takes nothing keeps its queue ready, so that loop would not go idle
            // and the low-priority stopper would not get to run. The call limit ends that case
            // instead.
            if(c.stop_at) {
                tavo_event_loop_run(loop);
            } else {
                run_until_idle(loop);
            }
            EXPECT_EQ(trace, c.expected);
            EXPECT_EQ(tavo_message_queue_get_count(queues[0]), c.left_in_a);
            EXPECT_EQ(watches[0].subscribed_inside, c.still_subscribed);
            for(TavoMessageQueue* queue : queues) {
                EXPECT_EQ(tavo_event_loop_is_subscribed(loop, queue), c.still_subscribed);
                // The once subscription has removed itself, so there is nothing left to
                // unsubscribe.
                if(c.still_subscribed) tavo_event_loop_unsubscribe(loop, queue);
                tavo_message_queue_free(queue);
            }
            tavo_event_loop_free(loop);
        }
    });
}

// The loop has nothing to serve and sleeps until the stop arrives at tick 20. The run must return
// in that same tick, which shows that each way of stopping wakes a waiting loop.
TEST(EventLoop, StopsFromAnotherThreadAnInterruptAndTheExitSignal) {
    enum class From { Thread, Interrupt, ExitSignal };
    struct Case {
        const char* name;
        From from;
    };
    const Case cases[] = {{"another thread", From::Thread}, {"an interrupt", From::Interrupt}, {"exit signal", From::ExitSignal}};
    tavotest::run([&] {
        // The exit signal is sent to a thread, not to a loop, so the case needs the thread that
        // runs the loop.
        TavoThread* self = tavo_thread_get_current();
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TavoEventLoop* loop = tavo_event_loop_alloc();
            const uint32_t start = tavo_get_tick();
            bool answered = false;
            TavoThread* other = tavotest::spawn("other", TavoThreadPriorityHigh, [&] {
                tavo_delay_tick(20);
                switch(c.from) {
                case From::Thread: tavo_event_loop_stop(loop); break;
                case From::Interrupt: tavotest::run_in_isr([&] { tavo_event_loop_stop(loop); }); break;
                // The signal call returns true when a callback has handled it, which here means
                // that the running loop has installed one.
                case From::ExitSignal: answered = tavo_thread_signal(self, TavoSignalExit, nullptr); break;
                }
            });
            tavo_event_loop_run(loop);
            EXPECT_EQ(tavo_get_tick() - start, 20u);
            EXPECT_EQ(answered, c.from == From::ExitSignal);
            // The loop must take its signal callback away before run returns, or a later signal
            // would reach a loop that is no longer running.
            EXPECT_EQ(tavo_thread_get_signal_callback(self), nullptr);
            tavo_thread_join(other);
            tavo_thread_free(other);
            tavo_event_loop_free(loop);
        }
    });
}

// Shared by the four subscribers; trace and times grow together, so the same index in both belongs
// to one call.
struct Arrivals {
    std::string trace;
    std::vector<uint32_t> times;
    uint32_t start;
    TavoEventLoop* loop;
};

void note_fn(Arrivals* arrivals, char mark) {
    arrivals->trace += mark;
    arrivals->times.push_back(tavo_get_tick() - arrivals->start);
    // Four marks, one per object, complete the test.
    if(arrivals->trace.size() == 4) tavo_event_loop_stop(arrivals->loop);
}

// Each callback takes away what made its object ready, so each object gives exactly one call. The
// feeding order, flag, stream, queue, semaphore, differs from the order of subscription, so the
// trace proves that the loop follows arrival.
TEST(EventLoop, WaitsOnAQueueAStreamBufferASemaphoreAndAnEventFlagAtOnce) {
    using Context = Arrivals;
    tavotest::run([] {
        TavoEventLoop* loop = tavo_event_loop_alloc();
        TavoMessageQueue* queue = tavo_message_queue_alloc(1, 4);
        TavoStreamBuffer* stream = tavo_stream_buffer_alloc(8, 1);
        TavoSemaphore* semaphore = tavo_semaphore_alloc(1, 0);
        TavoEventFlag* flag = tavo_event_flag_alloc();
        // The start is taken before the feeder is spawned, so its first delay of 10 ticks ends at
        // time 10.
        Arrivals context{"", {}, tavo_get_tick(), loop};
        tavo_event_loop_subscribe_message_queue(loop, queue, TavoEventLoopEventIn, [](void* object, void* ctx) {
            uint32_t message;
            tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0);
            note_fn(static_cast<Context*>(ctx), 'q');
        }, &context);
        tavo_event_loop_subscribe_stream_buffer(loop, stream, TavoEventLoopEventIn, [](void* object, void* ctx) {
            char byte;
            tavo_stream_buffer_receive(static_cast<TavoStreamBuffer*>(object), &byte, 1, 0);
            note_fn(static_cast<Context*>(ctx), 's');
        }, &context);
        tavo_event_loop_subscribe_semaphore(loop, semaphore, TavoEventLoopEventIn, [](void* object, void* ctx) {
            tavo_semaphore_acquire(static_cast<TavoSemaphore*>(object), 0);
            note_fn(static_cast<Context*>(ctx), 'm');
        }, &context);
        tavo_event_loop_subscribe_event_flag(loop, flag, TavoEventLoopEventIn, [](void* object, void* ctx) {
            tavo_event_flag_clear(static_cast<TavoEventFlag*>(object), 1);
            note_fn(static_cast<Context*>(ctx), 'f');
        }, &context);
        TavoThread* feeder = tavotest::spawn("feeder", TavoThreadPriorityHigh, [&] {
            tavo_delay_tick(10);
            tavo_event_flag_set(flag, 1);
            tavo_delay_tick(10);
            // The stream is fed from an interrupt, so one run covers wake-ups from both a thread
            // and an interrupt. One byte is enough at a trigger level of 1.
            tavotest::run_in_isr([&] { tavo_stream_buffer_send(stream, "x", 1, 0); });
            tavo_delay_tick(10);
            const uint32_t message = 7;
            tavo_message_queue_put(queue, &message, 0);
            tavo_delay_tick(10);
            tavo_semaphore_release(semaphore);
        });
        tavo_event_loop_run(loop);
        EXPECT_EQ(context.trace, "fsqm");
        EXPECT_EQ(context.times, (std::vector<uint32_t>{10, 20, 30, 40}));
        tavo_thread_join(feeder);
        tavo_thread_free(feeder);
        // The casts give the list a single element type; unsubscribing takes the bare object
        // pointer, whatever its kind.
        for(void* object : {static_cast<void*>(queue), static_cast<void*>(stream), static_cast<void*>(semaphore), static_cast<void*>(flag)}) {
            tavo_event_loop_unsubscribe(loop, object);
        }
        tavo_message_queue_free(queue);
        tavo_stream_buffer_free(stream);
        tavo_semaphore_free(semaphore);
        tavo_event_flag_free(flag);
        tavo_event_loop_free(loop);
    });
}

// Both events are set before the loop runs and before it has a callback, so they have to be kept.
// They reach the callback as one value, 1 | 4 = 5.
TEST(EventLoop, CustomEventsFromAnInterruptAccumulate) {
    tavotest::run([] {
        TavoEventLoop* loop = tavo_event_loop_alloc();
        std::vector<uint32_t> delivered;
        tavotest::run_in_isr([&] {
            tavo_event_loop_set_custom_event(loop, 1);
            tavo_event_loop_set_custom_event(loop, 4);
        });
        tavo_event_loop_set_custom_event_callback(loop, [](uint32_t events, void* context) {
            static_cast<std::vector<uint32_t>*>(context)->push_back(events);
        }, &delivered);
        // The callback does not stop the loop, so the idle stopper ends the run. It also leaves
        // room for a wrong second delivery to show up.
        run_until_idle(loop);
        // A vector with the single element 5, so two separate deliveries of 1 and 4 would fail.
        EXPECT_EQ(delivered, std::vector<uint32_t>{5});
        tavo_event_loop_free(loop);
    });
}

// Each body must end in a crash with the halt's exit status 3; one that returned normally would
// fail its case. The bodies free little, since the child process ends with them.
TEST(EventLoopDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*misuse)();
        const char* message;
    };
    // Static, so the lambdas below can use it without a capture. A lambda with a capture would not
    // convert to the function pointer in the table.
    static const auto nothing = [](void*, void*) {};
    const Case cases[] = {
        {"periodic timer of interval 0",
         [] {
             TavoEventLoop* loop = tavo_event_loop_alloc();
             // Zero is refused for a periodic timer only; the one-shot timers in the order test
             // start with it.
             tavo_event_loop_timer_start(tavo_event_loop_timer_alloc(loop, [](void*) {}, TavoEventLoopTimerTypePeriodic, nullptr), 0);
         },
         "tavo_check failed"},
        {"free with a subscription left",
         [] {
             TavoEventLoop* loop = tavo_event_loop_alloc();
             tavo_event_loop_subscribe_semaphore(loop, tavo_semaphore_alloc(1, 0), TavoEventLoopEventIn, nothing, nullptr);
             tavo_event_loop_free(loop);
         },
         "tavo_check failed"},
        {"second In subscriber system-wide",
         [] {
             TavoSemaphore* semaphore = tavo_semaphore_alloc(1, 0);
             TavoEventLoop* loop = tavo_event_loop_alloc();
             // An Out subscriber and an In subscriber may share one semaphore, even from different
             // loops. The second In subscription below is the misuse, although it belongs to yet
             // another loop.
             tavo_event_loop_subscribe_semaphore(loop, semaphore, TavoEventLoopEventOut, nothing, nullptr);
             TavoThread* other = tavotest::spawn("other", TavoThreadPriorityHigh, [semaphore] {
                 TavoEventLoop* own = tavo_event_loop_alloc();
                 tavo_event_loop_subscribe_semaphore(own, semaphore, TavoEventLoopEventIn, nothing, nullptr);
                 tavo_event_loop_subscribe_semaphore(tavo_event_loop_alloc(), semaphore, TavoEventLoopEventIn, nothing, nullptr);
             });
             tavo_thread_join(other);
         },
         "\\[other\\] tavo_check failed"},
        {"no direction",
         [] {
             // The edge flag alone says how to notify but not for which direction. The expected
             // text is that of a crash without a message, not of a failed check.
             tavo_event_loop_subscribe_semaphore(tavo_event_loop_alloc(), tavo_semaphore_alloc(1, 0),
                                                 TavoEventLoopEventFlagEdge, nothing, nullptr);
         },
         "Fatal Error"},
        {"timer request from an interrupt",
         [] {
             TavoEventLoop* loop = tavo_event_loop_alloc();
             TavoEventLoopTimer* timer = tavo_event_loop_timer_alloc(loop, [](void*) {}, TavoEventLoopTimerTypeOnce, nullptr);
             // Timer requests belong to the loop's thread, unlike a stop or a custom event, which
             // other tests send from an interrupt.
             tavotest::run_in_isr([timer] { tavo_event_loop_timer_start(timer, 10); });
         },
         "\\[ISR [^]]*\\] tavo_check failed"},
        {"another thread than the owner",
         [] {
             TavoEventLoop* loop = tavo_event_loop_alloc();
             TavoThread* other = tavotest::spawn("other", TavoThreadPriorityHigh, [loop] {
                 // The loop belongs to the thread that allocated it, and pending a callback from
                 // another one is refused. The thread name in the expected text shows where the
                 // check failed.
                 tavo_event_loop_pend_callback(loop, [](void*) {}, nullptr);
             });
             tavo_thread_join(other);
         },
         "\\[other\\] tavo_check failed"},
    };
    for(const Case& c : cases) {
        // The message is a regular expression, hence the escaped brackets in the table. The name
        // is added to the failure text, as nothing else tells the cases apart.
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), c.message) << c.name;
    }
}

}  // namespace
