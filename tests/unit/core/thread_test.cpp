#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_thread.h"

namespace {

std::vector<TavoThreadState> states;

void record_state(TavoThread*, TavoThreadState state, void*) {
    states.push_back(state);
}

TEST(Thread, LifeCycleEndsStoppedThroughTheScrubber) {
    tavotest::run([] {
        TavoThread* thread = tavo_thread_alloc_ex("worker", 2048, [](void*) -> int32_t { return 42; }, nullptr);
        tavo_thread_set_state_callback(thread, record_state);
        EXPECT_STREQ(tavo_thread_get_appid(tavo_thread_get_current_id()), "driver");  // made before start
        tavo_thread_start(thread);
        EXPECT_TRUE(tavo_thread_join(thread));
        EXPECT_EQ(tavo_thread_get_state(thread), TavoThreadStateStopped);
        EXPECT_EQ(tavo_thread_get_return_code(thread), 42);
        EXPECT_EQ(states, (std::vector<TavoThreadState>{TavoThreadStateStarting, TavoThreadStateRunning,
                                                         TavoThreadStateStopping, TavoThreadStateStopped}));
        // A stopped thread starts again.
        tavo_thread_start(thread);
        EXPECT_TRUE(tavo_thread_join(thread));
        EXPECT_EQ(states.size(), 8u);
        tavo_thread_free(thread);
    });
}

TEST(Thread, AppidIsInheritedAndNeverNull) {
    tavotest::run([] {
        TavoThread* thread = tavo_thread_alloc();
        EXPECT_STREQ(thread->appid, "driver");  // the test thread was made before the scheduler ran
        tavo_thread_set_appid(thread, nullptr);
        tavo_thread_set_stack_size(thread, 1024);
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

TEST(ThreadFlags, TimeoutsAndWaitAll) {
    tavotest::run([] {
        EXPECT_EQ(tavo_thread_flags_wait(0x1, TavoFlagWaitAny, 0), static_cast<uint32_t>(TavoFlagErrorResource));
        EXPECT_EQ(tavo_thread_flags_wait(0x1, TavoFlagWaitAny, 5), static_cast<uint32_t>(TavoFlagErrorTimeout));
        EXPECT_EQ(tavo_thread_flags_set(nullptr, 1), static_cast<uint32_t>(TavoFlagErrorParameter));
        EXPECT_EQ(tavo_thread_flags_wait(0x80000000u, 0, 0), static_cast<uint32_t>(TavoFlagErrorParameter));

        const TavoThreadId self = tavo_thread_get_current_id();
        // Bits that arrive one by one are collected until all are there.
        TavoThread* setter = tavotest::spawn("setter", TavoThreadPriorityLow, [self] {
            tavo_thread_flags_set(self, 0x1);
            tavo_delay_ms(3);
            tavo_thread_flags_set(self, 0x2);
        });
        EXPECT_EQ(tavo_thread_flags_wait(0x3, TavoFlagWaitAll, 100), 0x3u);
        tavo_thread_join(setter);
        tavo_thread_free(setter);

        // A WaitAll that times out gives back the bits it collected.
        EXPECT_EQ(tavo_thread_flags_set(self, 0x1), 0x1u);
        EXPECT_EQ(tavo_thread_flags_wait(0x3, TavoFlagWaitAll, 5), static_cast<uint32_t>(TavoFlagErrorTimeout));
        EXPECT_EQ(tavo_thread_flags_wait(0x1, TavoFlagWaitAny, 0), 0x1u);

        tavotest::run_in_isr([self] { EXPECT_EQ(tavo_thread_flags_set(self, 0x4), 0x4u); });
        EXPECT_EQ(tavo_thread_flags_wait(0x4, TavoFlagWaitAny, 0), 0x4u);
        tavotest::run_in_isr(
            [] { EXPECT_EQ(tavo_thread_flags_wait(0x1, 0, 0), static_cast<uint32_t>(TavoFlagErrorISR)); });
    });
}

struct Sink {
    std::vector<std::string> calls;
    static void write(const char* data, size_t size, void* context) {
        static_cast<Sink*>(context)->calls.emplace_back(data, size);
    }
};

TEST(ThreadStdout, LineBuffering) {
    tavotest::run([] {
        Sink sink;
        tavo_thread_set_stdout_callback(Sink::write, &sink);
        tavo_thread_stdout_write("abc", 3);
        EXPECT_TRUE(sink.calls.empty());
        tavo_thread_stdout_write("de\n", 3);
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"abc", "de\n"}));
        tavo_thread_stdout_write("x\ny", 3);
        EXPECT_EQ(sink.calls.back(), "x\n");
        tavo_thread_stdout_flush();
        EXPECT_EQ(sink.calls.back(), "y");
        tavo_thread_set_stdout_callback(nullptr, nullptr);
    });
}

TEST(ThreadStdout, UnfinishedLineReachesTheSinkWhenTheThreadEnds) {
    tavotest::run([] {
        static Sink sink;
        TavoThread* thread = tavo_thread_alloc_ex("printer", 2048, [](void*) -> int32_t {
            tavo_thread_set_stdout_callback(Sink::write, &sink);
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
        TavoThread* worker = tavotest::spawn("worker", TavoThreadPriorityLow, [] { tavo_delay_ms(5); });
        auto names = [list] {
            std::vector<std::string> found;
            for(size_t i = 0; i < tavo_thread_list_size(list); i++) found.push_back(tavo_thread_list_get_at(list, i)->name);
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

TEST(Thread, SignalCallbackIsCalledWithItsContext) {
    tavotest::run([] {
        TavoThread* self = tavo_thread_get_current();
        EXPECT_FALSE(tavo_thread_signal(self, TavoSignalExit, nullptr));
        static int seen = -1;
        static int context = 10;
        tavo_thread_set_signal_callback(self, [](uint32_t signal, void* arg, void* context) {
            seen = static_cast<int>(signal) + *static_cast<int*>(arg) + *static_cast<int*>(context);
            return true;
        }, &context);
        int arg = 1;
        EXPECT_TRUE(tavo_thread_signal(self, TavoSignalCustom, &arg));
        EXPECT_EQ(seen, 111);
        tavo_thread_set_signal_callback(self, nullptr, nullptr);
    });
}

TEST(ThreadDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*misuse)();
        const char* message;
    };
    const Case cases[] = {
        {"stack 262144", [] { tavo_thread_set_stack_size(tavo_thread_alloc(), 262144); }, "tavo_check failed"},
        {"stack 1022", [] { tavo_thread_set_stack_size(tavo_thread_alloc(), 1022); }, "tavo_check failed"},
        {"join itself", [] { tavo_thread_join(tavo_thread_get_current()); }, "tavo_check failed"},
        {"service returns",
         [] {
             tavo_thread_start(tavo_thread_alloc_service("svc", 2048, [](void*) -> int32_t { return 0; }, nullptr));
             tavo_delay_ms(10);
         },
         "\\[svc\\] Service threads MUST NOT return"},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), c.message) << c.name;
    }
    // The largest stack is accepted.
    tavotest::run([] {
        TavoThread* thread = tavo_thread_alloc();
        tavo_thread_set_stack_size(thread, 262140);
        tavo_thread_free(thread);
    });
}

}  // namespace
