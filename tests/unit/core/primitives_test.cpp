/*
 * Exercises the kernel primitives through their public calls and checks the status or bits they
 * give when full, empty, timed out or used from an interrupt. Test bodies run as a task through
 * tavotest::run, and run_in_isr executes a block in interrupt context from within that task. A
 * table of wake cases then feeds one parameterized test, where a higher-priority task frees an
 * object as soon as it is woken and the free heap is compared before and after. The closing table
 * of misuses expects the process to exit with code 3 and a given message.
 */
#include <atomic>
#include <cstring>
#include <string>

#include "core_fixture.hpp"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "memmgr.h"
#include "tavo_kernel.h"
#include "tavo_message_queue.h"
#include "tavo_mutex.h"
#include "tavo_semaphore.h"
#include "tavo_stream_buffer.h"
#include "tavo_timer.h"

namespace {

// The queue holds two values, so one put from the interrupt and one from the thread fill it. On a
// full or empty queue, a wait of 0 gives ErrorResource and a nonzero wait that runs out gives
// ErrorTimeout. An interrupt cannot wait, so a nonzero wait there is ErrorParameter even though
// the queue has room.
TEST(MessageQueue, ResultsInThreadsAndInterrupts) {
    tavotest::run([] {
        TavoMessageQueue* queue = tavo_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t value = 7;
        tavotest::run_in_isr([&] {
            EXPECT_EQ(tavo_message_queue_put(queue, &value, 10), TavoStatusErrorParameter);
            EXPECT_EQ(tavo_message_queue_get_count(queue), 0u);
            EXPECT_EQ(tavo_message_queue_put(queue, &value, 0), TavoStatusOk);
        });
        // A refused null message takes no slot: the next put still succeeds as the second of two.
        EXPECT_EQ(tavo_message_queue_put(queue, nullptr, 0), TavoStatusErrorParameter);
        EXPECT_EQ(tavo_message_queue_put(queue, &value, 0), TavoStatusOk);
        EXPECT_EQ(tavo_message_queue_put(queue, &value, 0), TavoStatusErrorResource);
        EXPECT_EQ(tavo_message_queue_put(queue, &value, 5), TavoStatusErrorTimeout);
        tavotest::run_in_isr([&] { EXPECT_EQ(tavo_message_queue_put(queue, &value, 0), TavoStatusErrorResource); });
        EXPECT_EQ(tavo_message_queue_get_space(queue), 0u);
        uint32_t out = 0;
        EXPECT_EQ(tavo_message_queue_get(queue, &out, 0), TavoStatusOk);
        EXPECT_EQ(out, 7u);
        EXPECT_EQ(tavo_message_queue_get(queue, &out, 0), TavoStatusOk);
        EXPECT_EQ(tavo_message_queue_get(queue, &out, 0), TavoStatusErrorResource);
        EXPECT_EQ(tavo_message_queue_get(queue, &out, 5), TavoStatusErrorTimeout);
        tavo_message_queue_free(queue);
    });
}

// The count moves between 0 and the maximum given first to alloc; the second argument is the
// starting count. Acquiring at 0 and releasing at the maximum both fail without changing the
// count.
TEST(Semaphore, BinaryAndCountingLimits) {
    tavotest::run([] {
        TavoSemaphore* binary = tavo_semaphore_alloc(1, 1);
        EXPECT_EQ(tavo_semaphore_acquire(binary, 0), TavoStatusOk);
        EXPECT_EQ(tavo_semaphore_acquire(binary, 0), TavoStatusErrorResource);
        EXPECT_EQ(tavo_semaphore_acquire(binary, 3), TavoStatusErrorTimeout);
        tavotest::run_in_isr([&] {
            EXPECT_EQ(tavo_semaphore_acquire(binary, 1), TavoStatusErrorParameter);
            // The thread took the one token above, so this release brings the count from 0 back to
            // 1. The refused acquire before it consumed nothing.
            EXPECT_EQ(tavo_semaphore_release(binary), TavoStatusOk);
        });
        EXPECT_EQ(tavo_semaphore_get_count(binary), 1u);
        tavo_semaphore_free(binary);

        TavoSemaphore* counting = tavo_semaphore_alloc(3, 0);
        // Three releases take the count from 0 to its maximum of 3; the fourth is refused and the
        // remaining space is 0.
        for(int i = 0; i < 3; i++) EXPECT_EQ(tavo_semaphore_release(counting), TavoStatusOk);
        EXPECT_EQ(tavo_semaphore_release(counting), TavoStatusErrorResource);
        EXPECT_EQ(tavo_semaphore_get_space(counting), 0u);
        tavo_semaphore_free(counting);
    });
}

// Two acquires by this thread need two releases before another thread can take the mutex. The
// taker thread tries once after each release, with a wait of 0 so that it reports the state
// instead of blocking.
TEST(Mutex, RecursiveNeedsAsManyReleasesAndInterruptsAreRefused) {
    tavotest::run([] {
        TavoMutex* mutex = tavo_mutex_alloc(TavoMutexTypeRecursive);
        EXPECT_EQ(tavo_mutex_acquire(mutex, 0), TavoStatusOk);
        EXPECT_EQ(tavo_mutex_acquire(mutex, 0), TavoStatusOk);
        EXPECT_EQ(tavo_mutex_get_owner(mutex), tavo_thread_get_current_id());
        tavotest::run_in_isr([&] {
            EXPECT_EQ(tavo_mutex_acquire(mutex, 0), TavoStatusErrorISR);
            EXPECT_EQ(tavo_mutex_release(mutex), TavoStatusErrorISR);
        });
        std::atomic<int> other{-1};
        auto try_take = [&] {
            other = tavo_mutex_acquire(mutex, 0);
            // A taker that succeeds must give the mutex back, or it would still be owned by a
            // thread that has ended.
            if(other == TavoStatusOk) tavo_mutex_release(mutex);
        };
        // Depth goes from 2 to 1, so the first taker still gets ErrorResource; the release after
        // its join brings the depth to 0 and the second taker succeeds.
        EXPECT_EQ(tavo_mutex_release(mutex), TavoStatusOk);
        TavoThread* first = tavotest::spawn("taker", TavoThreadPriorityHigh, try_take);
        tavo_thread_join(first);
        EXPECT_EQ(other, TavoStatusErrorResource);
        EXPECT_EQ(tavo_mutex_release(mutex), TavoStatusOk);
        TavoThread* second = tavotest::spawn("taker", TavoThreadPriorityHigh, try_take);
        tavo_thread_join(second);
        EXPECT_EQ(other, TavoStatusOk);
        EXPECT_EQ(tavo_mutex_release(mutex), TavoStatusErrorResource);  // not the holder
        tavo_thread_free(first);
        tavo_thread_free(second);
        tavo_mutex_free(mutex);
    });
}

TEST(Mutex, ReleaseByAThreadThatDoesNotHoldItIsRefused) {
    tavotest::run([] {
        for(const TavoMutexType type : {TavoMutexTypeNormal, TavoMutexTypeRecursive}) {
            // Both mutex types run through the same assertions, so the trace tells which one a
            // failure belongs to.
            SCOPED_TRACE(type);
            TavoMutex* mutex = tavo_mutex_alloc(type);
            ASSERT_EQ(tavo_mutex_acquire(mutex, 0), TavoStatusOk);
            std::atomic<int> released{-1};
            TavoThread* other = tavotest::spawn("other", TavoThreadPriorityHigh, [&] { released = tavo_mutex_release(mutex); });
            tavo_thread_join(other);
            tavo_thread_free(other);
            EXPECT_EQ(released, TavoStatusErrorResource);
            // The refused release must not alter ownership: this thread is still the owner, and
            // its own release succeeds.
            EXPECT_EQ(tavo_mutex_get_owner(mutex), tavo_thread_get_current_id());
            EXPECT_EQ(tavo_mutex_release(mutex), TavoStatusOk);
            tavo_mutex_free(mutex);
        }
    });
}

// Follows one flag object through a sequence in which each step depends on the bits left by the
// one before. Waits return either the matched bits or an error code in the same uint32_t, hence
// the casts.
TEST(EventFlag, WaitResultsAndBits) {
    tavotest::run([] {
        TavoEventFlag* flag = tavo_event_flag_alloc();
        EXPECT_EQ(tavo_event_flag_set(flag, 0x1), 0x1u);
        // Only bit 0x1 of the wanted 0x3 is set, so waiting for all fails. A failed wait must not
        // consume the bits that did match, which the following get confirms.
        EXPECT_EQ(tavo_event_flag_wait(flag, 0x3, TavoFlagWaitAll, 0), static_cast<uint32_t>(TavoFlagErrorResource));
        EXPECT_EQ(tavo_event_flag_get(flag), 0x1u);
        EXPECT_EQ(tavo_event_flag_wait(flag, 0x3, TavoFlagWaitAll, 4), static_cast<uint32_t>(TavoFlagErrorTimeout));
        // Any one bit is enough here, and NoClear keeps 0x1 set for the steps below.
        EXPECT_EQ(tavo_event_flag_wait(flag, 0x3, TavoFlagWaitAny | TavoFlagNoClear, 0), 0x1u);
        EXPECT_EQ(tavo_event_flag_get(flag), 0x1u);
        // Bit 0x1 is still set, yet the result in an interrupt is 0x2, the bits passed in, and not
        // the combined 0x3. The next wait finds both bits and clears them, leaving 0.
        tavotest::run_in_isr([&] { EXPECT_EQ(tavo_event_flag_set(flag, 0x2), 0x2u); });
        EXPECT_EQ(tavo_event_flag_wait(flag, 0x3, TavoFlagWaitAll, 10), 0x3u);
        EXPECT_EQ(tavo_event_flag_get(flag), 0x0u);
        EXPECT_EQ(tavo_event_flag_set(flag, 0x4), 0x4u);
        // Clearing 0x6 while 0x4 is set returns 0x4, so the result reflects bits that were set and
        // is not an echo of the mask.
        EXPECT_EQ(tavo_event_flag_clear(flag, 0x6), 0x4u);
        tavo_event_flag_free(flag);
    });
}

// Transfers return byte counts and not statuses: 10 bytes offered to a capacity of 8 give 8, and a
// receive that times out on an empty buffer gives 0.
TEST(StreamBuffer, SendsWhatFitsAndReceivesWhatIsThere) {
    tavotest::run([] {
        TavoStreamBuffer* stream = tavo_stream_buffer_alloc(8, 4);
        EXPECT_EQ(tavo_stream_buffer_send(stream, "abcdefghij", 10, 0), 8u);
        EXPECT_EQ(tavo_stream_buffer_spaces_available(stream), 0u);
        // Zero-filled and larger than the 8 bytes received, so the text ends in a NUL for the
        // string comparison.
        char out[16] = {};
        EXPECT_EQ(tavo_stream_buffer_receive(stream, out, sizeof(out), 0), 8u);
        EXPECT_STREQ(out, "abcdefgh");
        EXPECT_EQ(tavo_stream_buffer_receive(stream, out, sizeof(out), 3), 0u);
        tavo_stream_buffer_free(stream);
    });
}

TEST(Timer, RunsOnTheTimerTaskUntilFreed) {
    tavotest::run([] {
        // Static because the timer callback is a captureless lambda converted to a function
        // pointer, so it can reach these variables without a context.
        static std::atomic<int> fired{0};
        static TaskHandle_t where;
        TavoTimer* timer = tavo_timer_alloc(
            [](void*) {
                fired++;
                where = xTaskGetCurrentTaskHandle();
            },
            TavoTimerTypePeriodic, nullptr);
        EXPECT_EQ(tavo_timer_start(timer, 10), TavoStatusOk);
        // With a period of 10, this delay covers the expiries at 10, 20 and 30 and ends before the
        // one at 40.
        tavo_delay_ms(35);
        EXPECT_EQ(fired, 3);
        EXPECT_STREQ(pcTaskGetName(where), "TimersSrv");
        EXPECT_EQ(tavo_timer_stop(timer), TavoStatusOk);
        // Long enough for further periods to expire, so an unchanged count shows that the stop
        // took effect.
        tavo_delay_ms(30);
        EXPECT_EQ(fired, 3);
        tavo_timer_free(timer);
    });
}

// The wake table passes objects as void* so that one struct serves four kinds of object; these
// helpers turn the pointer back into its type.
TavoSemaphore* semaphore(void* object) { return static_cast<TavoSemaphore*>(object); }
TavoMessageQueue* queue(void* object) { return static_cast<TavoMessageQueue*>(object); }
TavoStreamBuffer* stream(void* object) { return static_cast<TavoStreamBuffer*>(object); }
TavoEventFlag* flag(void* object) { return static_cast<TavoEventFlag*>(object); }

// A task woken by an operation may free the object at once: the operation must not touch it once
// that task runs. The woken task frees the object and fills a block of the same size with
// garbage (the heap hands the freed block out again), so a late touch reads garbage or, under the
// sanitizer, freed memory.
struct WakeCase {
    const char* name;
    // Has to match the real allocation, including storage behind the struct, such as one message
    // for a queue of one. With another size the garbage could land in a different block and a late
    // touch would go unnoticed.
    size_t bytes;  // the object's allocation
    void* (*alloc)();
    // Ends in a call that waits forever, so its return means that the test task's operation has
    // delivered.
    void (*wait)(void* object);  // in the woken task, of higher priority
    // The operation under test. It may be preempted by the woken task before it returns, and by
    // then the object may be gone.
    void (*wake)(void* object);  // in the test task
    void (*free)(void* object);
};
// Payloads shared by the table's captureless functions. Their contents are not checked, just the
// statuses and counts.
uint32_t message;
char byte;
const WakeCase wake_cases[] = {
    {"SemaphoreRelease", sizeof(TavoSemaphore), [] () -> void* { return tavo_semaphore_alloc(1, 0); },
     [](void* o) { ASSERT_EQ(tavo_semaphore_acquire(semaphore(o), TavoWaitForever), TavoStatusOk); },
     [](void* o) { ASSERT_EQ(tavo_semaphore_release(semaphore(o)), TavoStatusOk); },
     [](void* o) { tavo_semaphore_free(semaphore(o)); }},
    {"QueuePut", sizeof(TavoMessageQueue) + sizeof(message),
     [] () -> void* { return tavo_message_queue_alloc(1, sizeof(message)); },
     [](void* o) { ASSERT_EQ(tavo_message_queue_get(queue(o), &message, TavoWaitForever), TavoStatusOk); },
     [](void* o) { ASSERT_EQ(tavo_message_queue_put(queue(o), &message, 0), TavoStatusOk); },
     [](void* o) { tavo_message_queue_free(queue(o)); }},
    // The test task blocks in put on a full queue; the other takes the message, which lets the
    // put go on, and waits for the next one.
    {"QueuePutThatBlocked", sizeof(TavoMessageQueue) + sizeof(message),
     [] () -> void* {
         // Fills the single slot beforehand, so that the test task's put has to block.
         TavoMessageQueue* q = tavo_message_queue_alloc(1, sizeof(message));
         tavo_message_queue_put(q, &message, 0);
         return q;
     },
     [](void* o) {
         // This task outranks the test task and runs first; the delay lets the test task reach its
         // put and block there. The first get then frees the slot, and the second blocks until the
         // put stores its message, which wakes this task while the put may still be returning.
         // Without the delay, both gets would run before the put was called, and the put would
         // find room at once.
         tavo_delay_tick(1);
         ASSERT_EQ(tavo_message_queue_get(queue(o), &message, 0), TavoStatusOk);
         ASSERT_EQ(tavo_message_queue_get(queue(o), &message, TavoWaitForever), TavoStatusOk);
     },
     [](void* o) { ASSERT_EQ(tavo_message_queue_put(queue(o), &message, TavoWaitForever), TavoStatusOk); },
     [](void* o) { tavo_message_queue_free(queue(o)); }},
    {"QueueGetThatBlocked", sizeof(TavoMessageQueue) + sizeof(message),
     [] () -> void* { return tavo_message_queue_alloc(1, sizeof(message)); },
     [](void* o) {
         // The delay lets the test task block in get on the empty queue. The first put fills the
         // slot and the second blocks, until the resumed get takes the message and so wakes this
         // task.
         tavo_delay_tick(1);
         ASSERT_EQ(tavo_message_queue_put(queue(o), &message, 0), TavoStatusOk);
         ASSERT_EQ(tavo_message_queue_put(queue(o), &message, TavoWaitForever), TavoStatusOk);
     },
     [](void* o) { ASSERT_EQ(tavo_message_queue_get(queue(o), &message, TavoWaitForever), TavoStatusOk); },
     [](void* o) { tavo_message_queue_free(queue(o)); }},
    {"StreamSend", sizeof(TavoStreamBuffer) + 2, [] () -> void* { return tavo_stream_buffer_alloc(1, 1); },
     [](void* o) { ASSERT_EQ(tavo_stream_buffer_receive(stream(o), &byte, 1, TavoWaitForever), 1u); },
     [](void* o) { ASSERT_EQ(tavo_stream_buffer_send(stream(o), &byte, 1, 0), 1u); },
     [](void* o) { tavo_stream_buffer_free(stream(o)); }},
    {"StreamSendThatBlocked", sizeof(TavoStreamBuffer) + 2,
     [] () -> void* {
         // One byte uses up the capacity of 1, so the later send has to block.
         TavoStreamBuffer* b = tavo_stream_buffer_alloc(1, 1);
         tavo_stream_buffer_send(b, &byte, 1, 0);
         return b;
     },
     [](void* o) {
         // Lets the test task block in its send first; then one receive makes room and the next
         // waits for the byte that send delivers.
         tavo_delay_tick(1);
         ASSERT_EQ(tavo_stream_buffer_receive(stream(o), &byte, 1, 0), 1u);
         ASSERT_EQ(tavo_stream_buffer_receive(stream(o), &byte, 1, TavoWaitForever), 1u);
     },
     [](void* o) { ASSERT_EQ(tavo_stream_buffer_send(stream(o), &byte, 1, TavoWaitForever), 1u); },
     [](void* o) { tavo_stream_buffer_free(stream(o)); }},
    {"StreamReceiveThatBlocked", sizeof(TavoStreamBuffer) + 2,
     [] () -> void* { return tavo_stream_buffer_alloc(1, 1); },
     [](void* o) {
         // Lets the test task block in its receive first. The second send then waits until that
         // receive has drained the first byte.
         tavo_delay_tick(1);
         ASSERT_EQ(tavo_stream_buffer_send(stream(o), &byte, 1, 0), 1u);
         ASSERT_EQ(tavo_stream_buffer_send(stream(o), &byte, 1, TavoWaitForever), 1u);
     },
     [](void* o) { ASSERT_EQ(tavo_stream_buffer_receive(stream(o), &byte, 1, TavoWaitForever), 1u); },
     [](void* o) { tavo_stream_buffer_free(stream(o)); }},
    {"EventFlagSet", sizeof(TavoEventFlag), [] () -> void* { return tavo_event_flag_alloc(); },
     [](void* o) { ASSERT_EQ(tavo_event_flag_wait(flag(o), 1, TavoFlagWaitAny, TavoWaitForever), 1u); },
     [](void* o) { tavo_event_flag_set(flag(o), 1); },
     [](void* o) { tavo_event_flag_free(flag(o)); }},
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const WakeCase& c, std::ostream* os) {
    *os << c.name;
}

class AWokenTaskMayFreeTheObjectAtOnce : public ::testing::TestWithParam<WakeCase> {};

// The woken task has the higher priority, so it is already waiting when wake is called, and it can
// finish its wait, free the object and refill the block before wake returns. With a lower priority
// the operation would be over before the free, and nothing would be tested.
TEST_P(AWokenTaskMayFreeTheObjectAtOnce, AndTheOperationDoesNotTouchItAfterwards) {
    const WakeCase& c = GetParam();
    tavotest::run([&] {
        // Taken before the object exists, so the final comparison also catches a leaked object,
        // thread or garbage block.
        const size_t free_before = memmgr_get_free_heap();
        void* object = c.alloc();
        void* garbage = nullptr;
        TavoThread* woken = tavotest::spawn("woken", TavoThreadPriorityHigh, [&] {
            c.wait(object);
            c.free(object);
            garbage = __firmware_malloc(c.bytes);
            memset(garbage, 0xA5, c.bytes);
        });
        c.wake(object);
        tavo_thread_join(woken);
        tavo_thread_free(woken);
        // Must follow the join, since the woken thread sets this pointer, and precede the heap
        // comparison.
        __firmware_free(garbage);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
    });
}

// Supplies the last part of the test's name, so the names in the table must be unique and made of
// letters, digits or underscores.
std::string wake_case_name(const ::testing::TestParamInfo<WakeCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Primitives, AWokenTaskMayFreeTheObjectAtOnce, ::testing::ValuesIn(wake_cases),
                         wake_case_name);

// EXPECT_EXIT runs each misuse in a child process, so the crash, the objects it leaves allocated
// and its static variables do not reach the next case.
TEST(PrimitivesDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*misuse)();
        // A regular expression matched against the child's stderr, which is why literal brackets
        // are escaped.
        const char* message;
    };
    const Case cases[] = {
        {"event flag bit 24", [] { tavo_event_flag_set(tavo_event_flag_alloc(), 1u << 24); }, "tavo_check failed"},
        {"unknown mutex type", [] { tavo_mutex_alloc(static_cast<TavoMutexType>(2)); }, "Fatal Error"},
        {"semaphore above its maximum", [] { tavo_semaphore_alloc(1, 2); }, "tavo_check failed"},
        {"semaphore space of no semaphore", [] { tavo_semaphore_get_space(nullptr); }, "tavo_check failed"},
        {"semaphore count of no semaphore", [] { tavo_semaphore_get_count(nullptr); }, "tavo_check failed"},
        {"queue space of no queue", [] { tavo_message_queue_get_space(nullptr); }, "tavo_check failed"},
        {"stream space of no stream buffer", [] { tavo_stream_buffer_spaces_available(nullptr); }, "tavo_check failed"},
        {"event flag bits of no flag", [] { tavo_event_flag_get(nullptr); }, "tavo_check failed"},
        {"owner of no mutex", [] { tavo_mutex_get_owner(nullptr); }, "tavo_check failed"},
        {"queue freed while a loop watches it",
         [] {
             TavoMessageQueue* queue = tavo_message_queue_alloc(1, 4);
             // The subscription ties the queue to the loop, and freeing it without unsubscribing
             // must trip the check.
             tavo_event_loop_subscribe_message_queue(tavo_event_loop_alloc(), queue, TavoEventLoopEventOut,
                                                     [](void*, void*) {}, nullptr);
             tavo_message_queue_free(queue);
         },
         "tavo_check failed"},
        {"timer freed from its callback",
         [] {
             // Static so that the captureless callback can read the handle, which is known only
             // after alloc returns.
             static TavoTimer* timer;
             timer = tavo_timer_alloc([](void*) { tavo_timer_free(timer); }, TavoTimerTypeOnce, nullptr);
             tavo_timer_start(timer, 1);
             // Gives the one-shot timer time to expire. The expected "[TimersSrv]" prefix shows
             // that the crash comes from the timer task and not from the test task.
             tavo_delay_ms(10);
         },
         "\\[TimersSrv\\] tavo_check failed"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), c.message) << c.name;
    }
}

}  // namespace
