// One message through a runtime queue watched by an event loop to its callback, beside the same
// message through a bare kernel queue to a waiting task. Both answer through the same thread
// flag, so the ratio is the loop's cost on top of the kernel's.
#include <FreeRTOS.h>
#include <queue.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>


#include <sim/cpu.h>

#include "bench_board.hpp"
#include "tavo.h"
#include "tavo_event_loop.h"
#include "tavo_thread.h"

namespace {

// Two worker threads each wait on a queue with one slot, one through an event loop and the other
// directly in the kernel, and raise the benchmark thread's flag for each message. The benchmark
// thread sends one message and waits for that flag before the next, so a sample is one full
// hand-over and back. It must store its own id before starting the workers, as they signal to that
// id. The reporter keeps each benchmark's time so that the ratio can be printed at the end.
constexpr uint32_t answer_flag = 1;

TavoThreadId bench_id;
TavoMessageQueue* loop_queue;
StaticQueue_t bare_queue_block;
// The storage must hold length times item size: one item of 4 bytes here.
uint32_t bare_queue_storage[1];
QueueHandle_t bare_queue;

void wait_answer() {
    tavo_thread_flags_wait(answer_flag, TavoFlagWaitAny, TavoWaitForever);
}

void on_message(void* object, void*) {
    uint32_t message;
    // The callback has to take the message out itself. Left in the single slot, it would make the
    // next put wait forever.
    tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0);
    tavo_thread_flags_set(bench_id, answer_flag);
}

int32_t loop_thread(void*) {
    TavoEventLoop* loop = tavo_event_loop_alloc();
    loop_queue = tavo_message_queue_alloc(1, sizeof(uint32_t));
    tavo_event_loop_subscribe_message_queue(loop, loop_queue, TavoEventLoopEventIn, on_message, nullptr);
    // Tells bench_thread that loop_queue now exists and is subscribed, since the pointer is set on
    // this thread.
    tavo_thread_flags_set(bench_id, answer_flag);
    tavo_event_loop_run(loop);
    return 0;
}

int32_t bare_thread(void*) {
    uint32_t message;
    for(;;) {
        xQueueReceive(bare_queue, &message, portMAX_DELAY);
        tavo_thread_flags_set(bench_id, answer_flag);
    }
}

void BM_LoopQueueToCallback(benchmark::State& state) {
    const uint32_t message = 1;
    for(auto _ : state) {
        tavo_message_queue_put(loop_queue, &message, TavoWaitForever);
        wait_answer();
    }
}

void BM_KernelQueueToTask(benchmark::State& state) {
    const uint32_t message = 1;
    for(auto _ : state) {
        xQueueSend(bare_queue, &message, portMAX_DELAY);
        wait_answer();
    }
}

BENCHMARK(BM_KernelQueueToTask);
BENCHMARK(BM_LoopQueueToCallback);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        // Times are in each benchmark's own unit. Both keep the default, nanoseconds, so they can
        // be divided by each other.
        for(const Run& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

void start_thread(const char* name, TavoThreadCallback body) {
    TavoThread* thread = tavo_thread_alloc_ex(name, 4096, body, nullptr);
    tavo_thread_start(thread);
}

int32_t bench_thread(void*) {
    bench_id = tavo_thread_get_current_id();
    // Must come before bare_thread starts, because that thread receives from the queue at once.
    bare_queue = xQueueCreateStatic(1, sizeof(uint32_t), reinterpret_cast<uint8_t*>(bare_queue_storage),
                                    &bare_queue_block);
    start_thread("loop", loop_thread);
    // Without this wait the first put could use loop_queue while it is still null. The bare thread
    // needs no such wait: its queue already exists and keeps a message until the thread gets to
    // it.
    wait_answer();
    start_thread("bare", bare_thread);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.ns["BM_KernelQueueToTask"];
    // A benchmark filter can leave the bare run out; its map entry then reads 0, and the ratio is
    // skipped to avoid dividing by it.
    if(bare > 0) printf("queue -> loop -> callback / bare kernel queue: %.2f\n", reporter.ns["BM_LoopQueueToCallback"] / bare);
    bench_board::finished();
    for(;;) wait_answer();
}

int32_t init_thread(void*) {
    start_thread("bench", bench_thread);
    tavo_background();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_board::run(init_thread);
}
