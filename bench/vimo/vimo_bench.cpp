// A 25/5 work/rest session of 4 cycles with autostart (115 simulated minutes and a second per
// change of interval) through the timer engine in virtual time, then the same in demo mode:
// the host time a session takes and how many simulated seconds pass per host second.
#include <benchmark/benchmark.h>


#include <cstdio>

#include <sim/cpu.h>

#include "bench_board.hpp"
#include "tavo.h"
#include "tavo_api_lock.h"
#include "tavo_kernel.h"
#include "tavo_thread.h"
#include "vimo_timer.h"

namespace {

struct Session {
    TavoApiLock ended;
    uint32_t ticks;
};

void on_event(const VimoTimerEvent* event, void* context) {
    Session* session = static_cast<Session*>(context);
    if(event->type == VimoTimerEventTypeTick) session->ticks++;
    // With autostart only the run's end reports an interval end.
    if(event->type == VimoTimerEventTypeIntervalEnded) tavo_api_lock_unlock(session->ended);
}

void BM_Session(benchmark::State& state, bool demo) {
    VimoTimer* timer = vimo_timer_alloc();
    VimoTimerConfig config = vimo_timer_config_default;
    config.work_time_mn = 25;
    config.rest_time_mn = 5;
    config.cycle_count = 4;
    config.enable_autostart = true;
    config.enable_demo_mode = demo;
    vimo_timer_set_config(timer, &config);
    uint64_t simulated_ms = 0;
    uint64_t ticks = 0;
    for(auto _ : state) {
        Session session = {tavo_event_flag_alloc(), 0};
        vimo_timer_set_callback(timer, on_event, &session);
        const uint32_t start = tavo_get_tick();
        vimo_timer_start(timer);
        tavo_api_lock_wait_unlock(session.ended);
        simulated_ms += tavo_get_tick() - start;
        ticks += session.ticks;
        vimo_timer_set_callback(timer, nullptr, nullptr);
        tavo_event_flag_free(session.ended);
    }
    vimo_timer_free(timer);
    const double iterations = double(state.iterations());
    state.counters["simulated_s"] = double(simulated_ms) / 1000.0 / iterations;
    state.counters["ticks"] = double(ticks) / iterations;
    state.counters["simulated_per_wall"] =
        benchmark::Counter(double(simulated_ms) / 1000.0, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Session, plain, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Session, demo, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int32_t bench_thread(void*) {
    benchmark::RunSpecifiedBenchmarks();
    bench_board::finished();
    for(;;) tavo_delay_ms(1000);
}

int32_t init_thread(void*) {
    TavoThread* bench = tavo_thread_alloc_ex("bench", 16384, bench_thread, nullptr);
    tavo_thread_start(bench);
    tavo_background();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_board::run(init_thread);
}
