// Simulated seconds per wall second in virtual time: a fresh board with all services, after
// "Startup complete", its clock held and then advanced in one step, on the still Status screen
// (mode switch at Status: idle) and on the timer's animated Start screen it boots into.
// Reported per simulated second: model events, interrupts, context switches, GPDMA bursts and
// round trips to the coprocessor model, and the host CPU seconds the simulator used; then the
// ratio against the goal of a thousand simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_sim.hpp"

namespace {

constexpr uint32_t kIdleMs = 10 * 60 * 1000;
constexpr uint32_t kAnimatedMs = 60 * 1000;
// After a switch the screen changes and settles before the measure starts.
constexpr uint32_t kSettleMs = 3000;
constexpr double kGoal = 1000;

using benchsim::ControlledSimulator;

// `screen`: the mode switch's position to move to first ("" leaves the Start screen).
void run(benchmark::State& state, const char* what, const std::vector<std::string>& options, const char* screen,
         uint32_t advance_ms) {
    for(auto _ : state) {
        ControlledSimulator sim("vtime", options);
        if(sim.command("run-until Startup complete 60000") != "ok") {
            state.SkipWithError("no \"Startup complete\"");
            return;
        }
        if((*screen && sim.command(std::string("switch ") + screen) != "ok") ||
           sim.command("clock advance " + std::to_string(kSettleMs)) != "ok") {
            state.SkipWithError("no screen set up");
            return;
        }
        auto before = ControlledSimulator::fields(sim.command("counters"));
        const double cpu_before = benchsim::process_cpu_seconds(sim.pid());
        const auto start = std::chrono::steady_clock::now();
        if(sim.command("clock advance " + std::to_string(advance_ms)) != "ok") {
            state.SkipWithError("clock advance failed");
            return;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = benchsim::process_cpu_seconds(sim.pid()) - cpu_before;
        auto after = ControlledSimulator::fields(sim.command("counters"));
        const double simulated = (after["time-ns"] - before["time-ns"]) / 1e9;
        state.SetIterationTime(wall);
        const double rate = simulated / wall;
        state.counters["sim_s_per_wall_s"] = rate;
        state.counters["sim_s_per_cpu_s"] = cpu > 0 ? simulated / cpu : 0;
        for(const char* count : {"events", "interrupts", "switches", "dma-bursts", "radio-exchanges"}) {
            state.counters[std::string(count) + "/sim_s"] = (after[count] - before[count]) / simulated;
        }
        printf("%s: %.1f simulated s per wall s (%.1f per CPU s), %.3f of the goal of %.0f\n",
               what, rate, cpu > 0 ? simulated / cpu : 0.0, rate / kGoal, kGoal);
    }
}

constexpr const char* kStatus = "1";

// The USB cable unplugged.
void BM_IdleUsbOff(benchmark::State& state) { run(state, "idle, USB off", {"--usb", "off"}, kStatus, kIdleMs); }

// The USB network enumerated by the host PC and up, with no traffic.
void BM_IdleUsbNetworkSilent(benchmark::State& state) {
    const std::string forwards = std::to_string(benchsim::free_port()) + ":80," +
                                 std::to_string(benchsim::free_port()) + ":23";
    run(state, "idle, USB network up and silent", {"--usb-forward", forwards}, kStatus, kIdleMs);
}

// The timer's Start screen with its animation playing; USB off.
void BM_StartScreenUsbOff(benchmark::State& state) {
    run(state, "Start screen animated, USB off", {"--usb", "off"}, "", kAnimatedMs);
}

BENCHMARK(BM_IdleUsbOff)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IdleUsbNetworkSilent)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StartScreenUsbOff)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
