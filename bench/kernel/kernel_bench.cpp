// Kernel switch costs against the host's own limit, measured in the same run: a task round trip
// through notifications and a queue send/receive pair, each beside two host threads handing a
// condition variable back and forth.
#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"

#include "sim/cpu.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A host thread runs the FreeRTOS scheduler while main sleeps on a condition variable. Inside the
// scheduler, bench_main creates two partner tasks, runs all the benchmarks and prints the kernel's
// times divided by the host hand-off's. It then sets done under the mutex, which wakes main to end
// the process. Tasks, stacks and queues use static memory, which has to stay valid as long as the
// scheduler runs.
StaticTask_t idle_tcb, timer_tcb, main_tcb, peer_tcb, echo_tcb;
StackType_t idle_stack[configMINIMAL_STACK_SIZE], timer_stack[configTIMER_TASK_STACK_DEPTH];
StackType_t main_stack[4096], peer_stack[1024], echo_stack[1024];
TaskHandle_t bench_task, peer_task;
StaticQueue_t to_b, back_b;
uint32_t to_s[1], back_s[1];
QueueHandle_t to_q, back_q;

void peer(void *) {
    for (;;) {
        // Both sides use notification index 1, which leaves index 0 to FreeRTOS's own stream and
        // message buffers. No bits are cleared, so the value stays 1 after the first round; the
        // wait depends on the pending state, not on the value.
        xTaskNotifyWaitIndexed(1, 0, 0, nullptr, portMAX_DELAY);
        xTaskNotifyIndexed(bench_task, 1, 1, eSetBits);
    }
}

void echo(void *) {
    uint32_t v;
    for (;;) {
        xQueueReceive(to_q, &v, portMAX_DELAY);
        xQueueSend(back_q, &v, portMAX_DELAY);
    }
}

void BM_KernelNotifyRoundTrip(benchmark::State &state) {
    for (auto _ : state) {
        // The peer has priority 11 against 10 here, so it can answer before this task reaches its
        // wait. The answer then stays pending and the wait returns at once.
        xTaskNotifyIndexed(peer_task, 1, 1, eSetBits);
        xTaskNotifyWaitIndexed(1, 0, 0, nullptr, portMAX_DELAY);
    }
}

void BM_KernelQueueRoundTrip(benchmark::State &state) {
    uint32_t v = 1;
    for (auto _ : state) {
        xQueueSend(to_q, &v, portMAX_DELAY);
        xQueueReceive(back_q, &v, portMAX_DELAY);
    }
}

// Two host threads, one condition variable: the fastest hand-off this host offers.
void BM_HostHandoffRoundTrip(benchmark::State &state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 0 main, 1 partner, 2 stop
    std::thread partner([&] {
        std::unique_lock lk(m);
        for (;;) {
            // The predicate guards against spurious wake-ups. Waiting releases the mutex, which is
            // what lets the other side change turn.
            cv.wait(lk, [&] { return turn != 0; });
            if (turn == 2) return;
            turn = 0;
            cv.notify_all();
        }
    });
    {
        std::unique_lock lk(m);
        for (auto _ : state) {
            turn = 1;
            cv.notify_all();
            cv.wait(lk, [&] { return turn == 0; });
        }
        // The last round left turn at 0, so the partner is waiting and will see the 2. The lock
        // must be released before the join, because the partner needs the mutex to wake up and
        // return.
        turn = 2;
        cv.notify_all();
    }
    partner.join();
}

BENCHMARK(BM_HostHandoffRoundTrip);
BENCHMARK(BM_KernelNotifyRoundTrip);
BENCHMARK(BM_KernelQueueRoundTrip);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// These three carry the end of the run from a simulated task to the host's main thread.
std::mutex done_mtx;
std::condition_variable done_cv;
bool done = false;

void bench_main(void *) {
    // The stack depth is counted in StackType_t elements and must match the array passed with it.
    peer_task = xTaskCreateStatic(peer, "peer", 1024, nullptr, 11, peer_stack, &peer_tcb);
    xTaskCreateStatic(echo, "echo", 1024, nullptr, 11, echo_stack, &echo_tcb);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double host = reporter.ns["BM_HostHandoffRoundTrip"];
    // If a filter skips the host benchmark, its entry reads 0 and no ratio is printed.
    if (host > 0) {
        printf("notify round trip / host hand-off: %.2f\n", reporter.ns["BM_KernelNotifyRoundTrip"] / host);
        printf("queue round trip / host hand-off:  %.2f\n", reporter.ns["BM_KernelQueueRoundTrip"] / host);
    }
    fflush(stdout);
    {
        std::lock_guard lk(done_mtx);
        // Changed under the mutex, so the signal cannot fall between main's check of done and its
        // going to sleep.
        done = true;
    }
    done_cv.notify_all();
    // A FreeRTOS task must not return from its function, so this one suspends itself.
    vTaskSuspend(nullptr);
}

}  // namespace

// With static allocation the kernel calls this when the scheduler starts, to get the idle task's
// memory. The size is in stack elements, not bytes.
extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *words) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *words = configMINIMAL_STACK_SIZE;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t **tcb, StackType_t **stack, uint32_t *words) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *words = configTIMER_TASK_STACK_DEPTH;
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::thread board([] {
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        // The queues exist before the scheduler starts, so echo and the benchmark can use them
        // without a check.
        to_q = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t *>(to_s), &to_b);
        back_q = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t *>(back_s), &back_b);
        bench_task = xTaskCreateStatic(bench_main, "bench", 4096, nullptr, 10, main_stack, &main_tcb);
        vTaskStartScheduler();
    });
    // The scheduler is not expected to return, so the thread is never joined; destroying it while
    // still joinable would call std::terminate.
    board.detach();
    std::unique_lock lk(done_mtx);
    done_cv.wait(lk, [] { return done; });
    fflush(stdout);
    // Ends the process without running static destructors while the scheduler's thread is still
    // using those objects.
    _exit(0);
}
