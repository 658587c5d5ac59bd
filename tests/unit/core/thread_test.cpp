/*
 * Runs small thread programs on a live kernel and checks what the thread calls report about them.
 * Each case passes its body to tavotest::run, which executes it as a thread, so the body can
 * block, spawn other threads and join them. A thread under test is allocated, configured, started,
 * joined and then freed, in that order, because settings are refused once it runs and its return
 * code is read after the join. Callbacks without captures reach their data through static
 * variables, and results go back to the test thread by return code, by static or by captured
 * reference.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_semaphore.h"
#include "tavo_thread.h"

namespace {

// Filled by record_state and not cleared between runs of a thread, so the count adds up over
// restarts.
std::vector<TavoThreadState> states;

void record_state(TavoThread*, TavoThreadState state, void*) {
    states.push_back(state);
}

TEST(Thread, LifeCycleEndsStoppedThroughTheScrubber) {
    tavotest::run([] {
        // The returned 42 has to come back through tavo_thread_get_return_code after the join.
        TavoThread* thread = tavo_thread_alloc_ex("worker", 2048, [](void*) -> int32_t { return 42; }, nullptr);
        tavo_thread_set_state_callback(thread, record_state);
        EXPECT_STREQ(tavo_thread_get_appid(tavo_thread_get_current_id()), "driver");  // made before start
        tavo_thread_start(thread);
        // The join comes before the checks because it returns only when the thread has gone all
        // the way to Stopped, not merely left its callback.
        EXPECT_TRUE(tavo_thread_join(thread));
        EXPECT_EQ(tavo_thread_get_state(thread), TavoThreadStateStopped);
        EXPECT_EQ(tavo_thread_get_return_code(thread), 42);
        EXPECT_EQ(states, (std::vector<TavoThreadState>{TavoThreadStateStarting, TavoThreadStateRunning,
                                                         TavoThreadStateStopping, TavoThreadStateStopped}));
        // A stopped thread starts again.
        tavo_thread_start(thread);
        EXPECT_TRUE(tavo_thread_join(thread));
        // Four states for each run: 4 from the first start and 4 from the second make 8.
        EXPECT_EQ(states.size(), 8u);
        tavo_thread_free(thread);
    });
}

// Threads that end while a busy thread of their priority never blocks still reach Stopped, more
// of them than a small fixed queue would hold, although the scrubber's own priority is far below.
constexpr int scrub_worker_count = 20;

TEST(Thread, EndedThreadsAreScrubbedWhileTheirPriorityStaysBusy) {
    tavotest::run([] {
        // Static, so that the lambdas below can use the array and the counter without capturing
        // them.
        static TavoThread* workers[scrub_worker_count];
        static int stopped_while_busy;
        tavo_delay_tick(1);  // "Init" gets to its scrubber loop
        // It shares the workers' priority, so a yield lets them run and end while this thread
        // itself stays ready.
        TavoThread* hog = tavotest::spawn("hog", TavoThreadPriorityHigh, [] {
            for(TavoThread*& worker : workers) {
                worker = tavo_thread_alloc_ex("worker", 1024, [](void*) -> int32_t { return 0; }, nullptr);
                // The priority has to be set before the start, as changing it on a running thread
                // crashes.
                tavo_thread_set_priority(worker, TavoThreadPriorityHigh);
                tavo_thread_start(worker);
            }
            // Counts the workers that have reached Stopped. It is called only after the loop above
            // has filled all the pointers.
            auto stopped = [] {
                return static_cast<int>(std::count_if(std::begin(workers), std::end(workers), [](TavoThread* worker) {
                    return tavo_thread_get_state(worker) == TavoThreadStateStopped;
                }));
            };
            // A yield gives way only to threads of equal or higher priority, so a scrubber left at
            // its own low priority would not run here. The limit of 10000 rounds turns a scrubber
            // that never comes into a failed check instead of an endless loop.
            for(int i = 0; i < 10000 && stopped() < scrub_worker_count; i++) tavo_thread_yield();
            // The count is taken before this thread ends. Afterwards lower priorities get the
            // processor anyway, and a full count would prove nothing.
            stopped_while_busy = stopped();
        });
        tavo_thread_join(hog);
        tavo_thread_free(hog);
        EXPECT_EQ(stopped_while_busy, scrub_worker_count);
        for(TavoThread* worker : workers) {
            tavo_thread_join(worker);
            tavo_thread_free(worker);
        }
        // With nothing left to delete the scrubber is back at its own priority.
        TavoThreadList* list = tavo_thread_list_alloc();
        // The joins above have returned, so the list shows the priorities after the scrubber's
        // work is done.
        tavo_thread_enumerate(list);
        for(size_t i = 0; i < tavo_thread_list_size(list); i++) {
            const TavoThreadListItem* item = tavo_thread_list_get_at(list, i);
            if(std::string(item->name) == "Init") {
                EXPECT_EQ(item->priority, TavoThreadPriorityInit);
            }
        }
        tavo_thread_list_free(list);
    });
}

// A new thread takes the appid of the thread that allocates it. Setting null makes the getter
// answer "unknown", while a null id and the kernel's idle task both give "system".
TEST(Thread, AppidIsInheritedAndNeverNull) {
    tavotest::run([] {
        TavoThread* thread = tavo_thread_alloc();
        EXPECT_STREQ(thread->appid, "driver");  // the test thread was made before the scheduler ran
        tavo_thread_set_appid(thread, nullptr);
        tavo_thread_set_stack_size(thread, 1024);
        // The comparison runs inside the new thread, because that is where its own id is the
        // current one. A match converts to 1 and travels back as the return code.
        tavo_thread_set_callback(thread, [](void*) -> int32_t {
            return std::string(tavo_thread_get_appid(tavo_thread_get_current_id())) == "unknown";
        });
        tavo_thread_start(thread);
        tavo_thread_join(thread);
        EXPECT_EQ(tavo_thread_get_return_code(thread), 1);
        tavo_thread_free(thread);
        EXPECT_STREQ(tavo_thread_get_appid(nullptr), "system");
        EXPECT_STREQ(tavo_thread_get_appid(xTaskGetIdleTaskHandle()), "system");
    });
}

// A traced thread reports at its end what it still holds, as an error when that is not nothing.
TEST(Thread, TracedThreadReportsItsAllocationBalance) {
    struct Case {
        const char* name;
        bool leak;
        const char* line;
    };
    // The leaky thread asks for 20 bytes but its balance is 32: the report counts what the heap
    // takes for the block, not the size requested. The tidy one frees the same block and ends at
    // 0.
    const Case cases[] = {
        {"leaky", true, "[E][TavoThread] \033[0mleaky allocation balance: 32\r\n"},
        {"tidy", false, "[I][TavoThread] \033[0mtidy allocation balance: 0\r\n"},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            // A fresh capture for each case, so a line logged by the previous thread cannot
            // satisfy the search.
            tavotest::LogCapture capture;
            // Static for two reasons: the callback captures nothing, and the block must still be
            // reachable here after the thread has ended.
            static void* kept;
            TavoThread* thread = tavo_thread_alloc_ex(c.name, 2048, [](void* leak) -> int32_t {
                kept = __firmware_malloc(20);
                if(!*static_cast<const bool*>(leak)) __firmware_free(kept);
                return 0;
            }, const_cast<bool*>(&c.leak));
            // Tracing is switched on before the start, so the allocation in the callback is
            // counted.
            tavo_thread_enable_heap_trace(thread);
            tavo_thread_start(thread);
            tavo_thread_join(thread);
            EXPECT_NE(capture.text.find(c.line), std::string::npos) << capture.text;
            tavo_thread_free(thread);
            // The leaked block is released only after the thread has reported it; a free inside
            // the thread would bring the balance to 0.
            if(c.leak) __firmware_free(kept);
        }
    });
}

TEST(ThreadFlags, TimeoutsAndWaitAll) {
    tavotest::run([] {
        // With nothing set, a timeout of 0 gives the resource error without waiting, while a
        // timeout of 5 that runs out gives the timeout error.
        EXPECT_EQ(tavo_thread_flags_wait(0x1, TavoFlagWaitAny, 0), static_cast<uint32_t>(TavoFlagErrorResource));
        EXPECT_EQ(tavo_thread_flags_wait(0x1, TavoFlagWaitAny, 5), static_cast<uint32_t>(TavoFlagErrorTimeout));
        EXPECT_EQ(tavo_thread_flags_set(nullptr, 1), static_cast<uint32_t>(TavoFlagErrorParameter));
        // The top bit is not accepted as a flag: the answer is the parameter error, not the
        // resource error an unset flag would give with timeout 0.
        EXPECT_EQ(tavo_thread_flags_wait(0x80000000u, 0, 0), static_cast<uint32_t>(TavoFlagErrorParameter));

        // Taken here and captured by value, since asking for the current id inside the setter
        // would give the setter's own.
        const TavoThreadId self = tavo_thread_get_current_id();
        // Bits that arrive one by one are collected until all are there.
        TavoThread* setter = tavotest::spawn("setter", TavoThreadPriorityLow, [self] {
            tavo_thread_flags_set(self, 0x1);
            tavo_delay_ms(3);
            tavo_thread_flags_set(self, 0x2);
        });
        // The first bit alone does not end the wait; 0x2 follows about 3 ms later, and 0x1 | 0x2
        // gives 0x3 well within the 100 allowed.
        EXPECT_EQ(tavo_thread_flags_wait(0x3, TavoFlagWaitAll, 100), 0x3u);
        tavo_thread_join(setter);
        tavo_thread_free(setter);

        // A WaitAll that times out gives back the bits it collected.
        EXPECT_EQ(tavo_thread_flags_set(self, 0x1), 0x1u);
        EXPECT_EQ(tavo_thread_flags_wait(0x3, TavoFlagWaitAll, 5), static_cast<uint32_t>(TavoFlagErrorTimeout));
        EXPECT_EQ(tavo_thread_flags_wait(0x1, TavoFlagWaitAny, 0), 0x1u);

        // Setting flags is allowed from an interrupt and leaves them for the thread to collect
        // afterwards. Waiting is refused there, even with timeout 0.
        tavotest::run_in_isr([self] { EXPECT_EQ(tavo_thread_flags_set(self, 0x4), 0x4u); });
        EXPECT_EQ(tavo_thread_flags_wait(0x4, TavoFlagWaitAny, 0), 0x4u);
        tavotest::run_in_isr(
            [] { EXPECT_EQ(tavo_thread_flags_wait(0x1, 0, 0), static_cast<uint32_t>(TavoFlagErrorISR)); });
    });
}

TEST(ThreadFlags, AWaitConsumesOnlyTheBitsItAskedForAndTheNextWaitSeesTheRest) {
    struct Case {
        const char* name;
        uint32_t set;
        uint32_t wait;
        uint32_t options;
        // A successful wait returns the flags as they were before clearing, including bits it did
        // not ask for: set 0x3, wait for 0x1, get 0x3, and 0x2 is left.
        uint32_t result;
        uint32_t left; // seen by the next wait; 0: nothing left
    };
    const Case cases[] = {
        {"any takes the asked bit only", 0x3, 0x1, TavoFlagWaitAny, 0x3, 0x2},
        {"all takes every asked bit", 0x7, 0x3, TavoFlagWaitAll, 0x7, 0x4},
        {"all of what is set leaves nothing", 0x3, 0x3, TavoFlagWaitAll, 0x3, 0},
        {"no clear takes nothing", 0x3, 0x1, TavoFlagWaitAny | TavoFlagNoClear, 0x3, 0x3},
        {"an unmet all takes nothing", 0x1, 0x3, TavoFlagWaitAll, static_cast<uint32_t>(TavoFlagErrorResource), 0x1},
    };
    tavotest::run([&] {
        const TavoThreadId self = tavo_thread_get_current_id();
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            tavo_thread_flags_set(self, c.set);
            EXPECT_EQ(tavo_thread_flags_wait(c.wait, c.options, 0), c.result);
            const uint32_t next = c.left ? c.left : static_cast<uint32_t>(TavoFlagErrorResource);
            // The mask 0x7 covers every bit the cases set, so a bit wrongly kept or wrongly
            // cleared shows up in the result.
            EXPECT_EQ(tavo_thread_flags_wait(0x7, TavoFlagWaitAny, 0), next);
            // The same for a wait that blocks: bits already there end it at once.
            if(c.left) {
                tavo_thread_flags_set(self, c.set);
                // Repeats the case's own wait to leave the same bits behind, as the check above
                // has consumed them.
                tavo_thread_flags_wait(c.wait, c.options, 0);
                const uint32_t start = tavo_get_tick();
                EXPECT_EQ(tavo_thread_flags_wait(c.left, TavoFlagWaitAll, 50), c.left);
                // Up to 50 ticks were allowed, so an unchanged tick shows that the wait did not
                // block.
                EXPECT_EQ(tavo_get_tick(), start);
            }
            // Clears whatever is still pending, so the next case starts from zero. With nothing
            // pending it merely returns an error, which is ignored.
            tavo_thread_flags_wait(0x7, TavoFlagWaitAny, 0);
        }
    });
}

// Keeps each call as a separate string, so the tests can check how the output was split and not
// only its content.
struct Sink {
    std::vector<std::string> calls;
    static void write(const char* data, size_t size, void* context) {
        static_cast<Sink*>(context)->calls.emplace_back(data, size);
    }
};

TEST(ThreadStdout, LineBuffering) {
    tavotest::run([] {
        Sink sink;
        // The call names no thread: it sets the callback of the thread that makes it.
        tavo_thread_set_stdout_callback(Sink::write, &sink);
        tavo_thread_stdout_write("abc", 3);
        EXPECT_TRUE(sink.calls.empty());
        tavo_thread_stdout_write("de\n", 3);
        // "abc" waits because it has no newline. The write that ends the line first passes on the
        // waiting text and then its own, giving two calls and not one joined "abcde\n".
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"abc", "de\n"}));
        tavo_thread_stdout_write("x\ny", 3);
        // The write is cut after the newline: "x\n" goes out, and "y" is held until the flush.
        EXPECT_EQ(sink.calls.back(), "x\n");
        tavo_thread_stdout_flush();
        EXPECT_EQ(sink.calls.back(), "y");
        // The sink lives on this stack, so it is detached before it goes out of scope.
        tavo_thread_set_stdout_callback(nullptr, nullptr);
    });
}

// Byte by byte, as the formatter writes: each line reaches the sink whole, in one call.
TEST(ThreadStdout, PrintedLinesReachTheSinkInOneCall) {
    tavotest::run([] {
        Sink sink;
        tavo_thread_set_stdout_callback(Sink::write, &sink);
        __firmware_printf("n=%d\n", 5);
        __firmware_puts("done");
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"n=5\n", "done\n"}));
        tavo_thread_set_stdout_callback(nullptr, nullptr);
    });
}

TEST(ThreadStdout, UnfinishedLineReachesTheSinkWhenTheThreadEnds) {
    tavotest::run([] {
        static Sink sink;
        TavoThread* thread = tavo_thread_alloc_ex("printer", 2048, [](void*) -> int32_t {
            // Set inside the thread, because the callback belongs to the caller.
            tavo_thread_set_stdout_callback(Sink::write, &sink);
            // Neither a newline nor a flush follows, so only the end of the thread can deliver
            // this text, and it does so before the join returns.
            tavo_thread_stdout_write("tail", 4);
            return 0;
        }, nullptr);
        tavo_thread_start(thread);
        tavo_thread_join(thread);
        EXPECT_EQ(sink.calls, std::vector<std::string>{"tail"});
        tavo_thread_free(thread);
    });
}

TEST(ThreadList, EnumeratesTasksAndDropsEndedOnes) {
    tavotest::run([] {
        TavoThreadList* list = tavo_thread_list_alloc();
        // The delay keeps the worker alive while the enumerations before the join look for it.
        TavoThread* worker = tavotest::spawn("worker", TavoThreadPriorityLow, [] { tavo_delay_ms(5); });
        auto names = [list] {
            std::vector<std::string> found;
            for(size_t i = 0; i < tavo_thread_list_size(list); i++) found.push_back(tavo_thread_list_get_at(list, i)->name);
            // Sorted so that the comparison does not depend on the order in which tasks are
            // enumerated.
            std::sort(found.begin(), found.end());
            return found;
        };
        EXPECT_TRUE(tavo_thread_enumerate(list));
        EXPECT_EQ(names(), (std::vector<std::string>{"(-_-)", "Init", "TimersSrv", "test", "worker"}));
        for(size_t i = 0; i < tavo_thread_list_size(list); i++) {
            const TavoThreadListItem* item = tavo_thread_list_get_at(list, i);
            if(std::string(item->name) == "Init") {
                EXPECT_EQ(item->priority, TavoThreadPriorityInit);
                EXPECT_STREQ(item->app_id, "driver");
                EXPECT_EQ(item->stack_size, 4096u);
            }
            if(std::string(item->name) == "TimersSrv") {
                EXPECT_STREQ(item->app_id, "system");
            }
        }
        // No run time passed between two enumerations: the interrupt share is 0, not NaN.
        EXPECT_TRUE(tavo_thread_enumerate(list));
        EXPECT_EQ(tavo_thread_list_get_isr_time(list), 0.0f);
        tavo_thread_join(worker);
        tavo_thread_free(worker);
        EXPECT_TRUE(tavo_thread_enumerate(list));
        EXPECT_EQ(names(), (std::vector<std::string>{"(-_-)", "Init", "TimersSrv", "test"}));
        tavo_thread_list_free(list);
    });
}

// Ended threads leave the list by enumeration, not by time: here the thread ends and is scrubbed
// within the tick of the enumeration that saw it.
TEST(ThreadList, AThreadEndedWithinOneTickIsDroppedByTheNextEnumeration) {
    tavotest::run([] {
        static TavoSemaphore* scrubbed;
        // Holds at most 1 and starts at 0, so the acquire below blocks until the worker's Stopped
        // callback releases it.
        scrubbed = tavo_semaphore_alloc(1, 0);
        TavoThread* worker = tavo_thread_alloc_ex("worker", 2048, [](void*) -> int32_t { return 0; }, nullptr);
        // The low priority keeps the started worker from running until the test thread blocks, so
        // the first enumeration still finds it.
        tavo_thread_set_priority(worker, TavoThreadPriorityLow);
        tavo_thread_set_state_callback(worker, [](TavoThread*, TavoThreadState state, void*) {
            if(state == TavoThreadStateStopped) tavo_semaphore_release(scrubbed);
        });
        tavo_thread_start(worker);
        TavoThreadList* list = tavo_thread_list_alloc();
        auto listed = [list](const char* name) {
            for(size_t i = 0; i < tavo_thread_list_size(list); i++) {
                if(std::string(tavo_thread_list_get_at(list, i)->name) == name) return true;
            }
            return false;
        };
        const uint32_t tick = tavo_get_tick();
        tavo_thread_enumerate(list);
        EXPECT_TRUE(listed("worker"));
        // Blocking here is what lets the worker run, end and be scrubbed.
        ASSERT_EQ(tavo_semaphore_acquire(scrubbed, TavoWaitForever), TavoStatusOk);
        // A condition of the test rather than its result: if the tick had moved on, the same-tick
        // case would not have been exercised.
        ASSERT_EQ(tavo_get_tick(), tick);
        tavo_thread_enumerate(list);
        EXPECT_FALSE(listed("worker"));
        EXPECT_TRUE(listed("test"));
        tavo_thread_list_free(list);
        tavo_thread_free(worker);
        tavo_semaphore_free(scrubbed);
    });
}

// The callback runs like any code of the signalling thread: it may block.
TEST(Thread, SignalCallbackMayBlock) {
    tavotest::run([] {
        TavoThread* self = tavo_thread_get_current();
        // Set by the thread on itself, which is allowed while it runs; another running thread's
        // callback may not be changed.
        tavo_thread_set_signal_callback(self, [](uint32_t, void*, void*) {
            tavo_delay_tick(5);
            return true;
        }, nullptr);
        // Written by the other thread through captured references. The join below keeps them in
        // scope and makes them ready to read.
        bool answered = false;
        uint32_t took = 0;
        TavoThread* other = tavotest::spawn("signaller", TavoThreadPriorityHigh, [&] {
            const uint32_t start = tavo_get_tick();
            answered = tavo_thread_signal(self, TavoSignalCustom, nullptr);
            took = tavo_get_tick() - start;
        });
        tavo_thread_join(other);
        tavo_thread_free(other);
        EXPECT_TRUE(answered);
        // The 5 ticks are measured in the signalling thread, which shows that the signal call
        // returns only after the callback has finished.
        EXPECT_EQ(took, 5u);
        tavo_thread_set_signal_callback(self, nullptr, nullptr);
    });
}

TEST(Thread, SignalCallbackIsCalledWithItsContext) {
    tavotest::run([] {
        TavoThread* self = tavo_thread_get_current();
        // Without a callback there is nobody to answer, and the signal returns false.
        EXPECT_FALSE(tavo_thread_signal(self, TavoSignalExit, nullptr));
        static int seen = -1;
        static int context = 10;
        tavo_thread_set_signal_callback(self, [](uint32_t signal, void* arg, void* context) {
            seen = static_cast<int>(signal) + *static_cast<int*>(arg) + *static_cast<int*>(context);
            return true;
        }, &context);
        int arg = 1;
        EXPECT_TRUE(tavo_thread_signal(self, TavoSignalCustom, &arg));
        // The signal's 100, the argument's 1 and the context's 10 add up to 111; losing one of
        // them would change the sum.
        EXPECT_EQ(seen, 111);
        tavo_thread_set_signal_callback(self, nullptr, nullptr);
    });
}

TEST(ThreadDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*misuse)();
        // A regular expression searched for in the error output of the process, hence the escaped
        // brackets in the service's message.
        const char* message;
    };
    const Case cases[] = {
        {"stack 262144", [] { tavo_thread_set_stack_size(tavo_thread_alloc(), 262144); }, "tavo_check failed"},
        {"stack 1022", [] { tavo_thread_set_stack_size(tavo_thread_alloc(), 1022); }, "tavo_check failed"},
        {"join itself", [] { tavo_thread_join(tavo_thread_get_current()); }, "tavo_check failed"},
        {"setting changed while running",
         [] {
             // Sleeps for 50 ms so that the thread is still running when its setting is changed.
             TavoThread* other = tavotest::spawn("other", TavoThreadPriorityLow, [] { tavo_delay_ms(50); });
             tavo_thread_set_priority(other, TavoThreadPriorityHigh);
         },
         "tavo_check failed"},
        {"signal callback set on a running thread by another",
         [] {
             TavoThread* other = tavotest::spawn("other", TavoThreadPriorityLow, [] { tavo_delay_ms(50); });
             tavo_thread_set_signal_callback(other, [](uint32_t, void*, void*) { return true; }, nullptr);
         },
         "tavo_check failed"},
        {"service returns",
         [] {
             tavo_thread_start(tavo_thread_alloc_service("svc", 2048, [](void*) -> int32_t { return 0; }, nullptr));
             // Gives the service time to run and return before the body ends.
             tavo_delay_ms(10);
         },
         "\\[svc\\] Service threads MUST NOT return"},
    };
    for(const Case& c : cases) {
        // The body runs in a child process that must exit with code 3, so a crash does not take
        // the other cases with it.
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), c.message) << c.name;
    }
    // The largest stack is accepted.
    tavotest::run([] {
        TavoThread* thread = tavo_thread_alloc();
        // In words of 4 bytes this is 65535, the largest 16-bit number; the refused 262144 would
        // be 65536.
        tavo_thread_set_stack_size(thread, 262140);
        tavo_thread_free(thread);
    });
}

}  // namespace
