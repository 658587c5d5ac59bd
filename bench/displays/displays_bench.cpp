// One front frame through the driver, the OCTOSPI stream and the LED chain's decoder, and one
// back frame through SPI1 into the OLED model. Host cost: time per frame against a memcpy of
// the frame's bytes (front_per_memcpy, back_per_memcpy). Simulated time: from arming to the
// transfer's completion interrupt (front_sim_ms, its share of the gui's 16 ms refresh
// front_refresh_pct) and the synchronous panel transfer (back_sim_ms, its share of the OLED's
// frame period back_fr_pct).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>
#include <sim/cpu_model.hpp>

#include "front_display_driver.h"
#include "front_display_scan.h"
#include "ssd1320.h"
#include "tavo_fixture.hpp"
#include "tavo_hal_clock.h"
#include "tavo_hal_display.h"
#include "tavo_kernel.h"

namespace {

// Both benchmarks send 200 slightly changing frames and keep two separate accounts, the host's
// steady clock and the simulator's clock. The front transfer ends in a callback, which records the
// simulated time and raises a counter that the benchmark polls. The back transfer is synchronous,
// so the simulated clock is simply read on either side of it. Host time is then divided by the
// cost of copying as many bytes, which makes the figure less dependent on the machine.
constexpr double kRefreshMs = 16.0;

// Volatile, so the polling loop reads the counter afresh each time round.
volatile uint32_t completions = 0;
volatile uint64_t completed_ns = 0;

void on_completion(void*) {
    // The time is stored before the counter moves, so whoever sees the new count also finds the
    // matching time.
    completed_ns = sim::now_ns();
    completions = completions + 1;
}

// Host nanoseconds of one memcpy of `bytes`, averaged.
double memcpy_ns(size_t bytes) {
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
    constexpr int rounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for(int i = 0; i < rounds; i++) {
        // Changing a source byte each round, together with DoNotOptimize, keeps the compiler from
        // dropping or merging the copies.
        from[size_t(i) % bytes] = uint8_t(i);
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// Counts everything since start, so work done between the benchmark loop and this call would be
// charged to the frames.
double host_ns_per_iteration(const std::chrono::steady_clock::time_point& start, benchmark::State& state) {
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / double(state.iterations());
}

void BM_FrontFrame(benchmark::State& state) {
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE);
    // The value wraps at 256, so byte 20 holds 260 - 256 = 4 and the frame is far from uniform.
    for(size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 13);
    uint64_t sim_ns = 0;
    const auto start = std::chrono::steady_clock::now();
    for(auto _ : state) {
        frame[0]++;
        // Count and clock are read before sending. A completion that arrives during the send would
        // otherwise already be in the count, and the loop would wait for another.
        const uint32_t before = completions;
        const uint64_t armed = sim::now_ns();
        front_display_driver_send_frame(frame.data());
        while(completions == before) tavo_delay_ms(1);
        // Uses the time taken in the callback, so the 1 ms polling step does not lengthen the
        // result.
        sim_ns += completed_ns - armed;
    }
    const double sim_ms = double(sim_ns) / double(state.iterations()) / 1e6;
    // A sum of 800,000,000 ns over 200 frames is 4 ms per frame, which is 25% of the 16 ms
    // refresh.
    state.counters["front_sim_ms"] = sim_ms;
    state.counters["front_refresh_pct"] = 100.0 * sim_ms / kRefreshMs;
    state.counters["front_per_memcpy"] = host_ns_per_iteration(start, state) / memcpy_ns(frame.size());
    if(sim::board::front_matrix().bad_commands) state.SkipWithError("the LED chain refused a command");
}

void BM_BackFrame(benchmark::State& state) {
    std::vector<uint8_t> frame(SSD1320_FRAME_SIZE);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 7);
    const uint32_t edges = sim::board::oled_stats().fr_edges;
    const uint64_t edges_from = sim::now_ns();
    uint64_t sim_ns = 0;
    const auto start = std::chrono::steady_clock::now();
    for(auto _ : state) {
        frame[0]++;
        const uint64_t before = sim::now_ns();
        ssd1320_draw(frame.data());
        sim_ns += sim::now_ns() - before;
    }
    // Taken ahead of the delay below, which would otherwise count as host cost.
    const double host = host_ns_per_iteration(start, state);
    // Gives the panel more time to produce frame edges, so the mean period rests on a longer span.
    tavo_delay_ms(100);
    const uint32_t counted = sim::board::oled_stats().fr_edges - edges;
    // 25 edges in 250 ms give a period of 10 ms. With no edge counted, the period and the
    // percentage are both reported as 0, with no division by zero.
    const double fr_ms = counted ? double(sim::now_ns() - edges_from) / 1e6 / counted : 0;
    const double sim_ms = double(sim_ns) / double(state.iterations()) / 1e6;
    state.counters["back_sim_ms"] = sim_ms;
    state.counters["back_fr_ms"] = fr_ms;
    state.counters["back_fr_pct"] = fr_ms > 0 ? 100.0 * sim_ms / fr_ms : 0;
    state.counters["back_per_memcpy"] = host / memcpy_ns(frame.size());
}

BENCHMARK(BM_FrontFrame)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_BackFrame)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tavotest::run_hal(
        [] {
            // Clock and display power come first, then the drivers. The completion callback is in
            // place before the benchmarks send a frame, since BM_FrontFrame waits for it without a
            // timeout.
            tavo_hal_clock_init();
            tavo_hal_display_power_pin_init();
            tavo_hal_display_power_enable();
            front_display_scan_init();
            front_display_driver_init(100);
            front_display_driver_set_update_callback(on_completion, nullptr);
            front_display_scan_start();
            front_display_driver_start();
            ssd1320_init();
            benchmark::RunSpecifiedBenchmarks();
        },
        [] { sim::board::board_init(); });
    // _exit does not flush stdio, so the report has to be written out first.
    fflush(stdout);
    _exit(0);
}
