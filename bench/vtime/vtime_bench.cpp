// Simulated seconds per wall second in virtual time: a fresh board with all services, after
// "Startup complete", its clock held and then advanced in one step, on the still Status screen
// (mode switch at Status: idle), on the timer's animated Start screen it boots into, and on the
// Timer scene of a running session (Start tapped with the default settings). Reported per
// simulated second: model events, interrupts, context switches, GPDMA bursts and round trips to
// the coprocessor model, and the host CPU seconds the simulator used; then the ratio against
// each screen's goal and against the still screen of the same run.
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
// Simulated seconds per wall second each screen should reach.
constexpr double kStillGoal = 1000, kStartGoal = 1000, kTimerGoal = 200;
// The still screen's figure of this run, which the animated ones are set beside.
double still_rate = 0;

using benchsim::ControlledSimulator;

// `setup`: control commands that bring up the screen after "Startup complete".
void run(benchmark::State& state, const char* what, const std::vector<std::string>& options,
         const std::vector<std::string>& setup, uint32_t advance_ms, double goal) {
    for(auto _ : state) {
        ControlledSimulator sim("vtime", options);
        if(sim.command("run-until Startup complete 60000") != "ok") {
            state.SkipWithError("no \"Startup complete\"");
            return;
        }
        for(const std::string& step : setup) {
            if(sim.command(step) != "ok") {
                state.SkipWithError(("no screen set up: " + step).c_str());
                return;
            }
        }
        if(sim.command("clock advance " + std::to_string(kSettleMs)) != "ok") {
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
        const double per_cpu = cpu > 0 ? simulated / cpu : 0.0;
        printf("%s: %.1f simulated s per wall s (%.1f per CPU s), %.3f of the goal of %.0f", what, rate, per_cpu,
               rate / goal, goal);
        if(still_rate > 0) printf(", %.3f of the still screen's %.1f", rate / still_rate, still_rate);
        printf("\n");
        // The firmware's own drawing sets the limit no model can lift.
        const double drawing_ms = (after["drawing-ns"] - before["drawing-ns"]) / 1e6 / simulated;
        printf("  host ms per simulated s: firmware drawing %.3f", drawing_ms);
        if(drawing_ms >= 0.001) printf(" (its limit: %.0f simulated s per s)", 1000 / drawing_ms);
        printf(", whole simulator %.3f CPU, %.3f wall\n", cpu * 1000 / simulated, wall * 1000 / simulated);
        state.counters["drawing_ms/sim_s"] = drawing_ms;
        state.counters["of_goal"] = rate / goal;
    }
}

const std::vector<std::string> kStatus = {"switch 1"};

// The USB cable unplugged.
void BM_IdleUsbOff(benchmark::State& state) {
    run(state, "idle, USB off", {"--usb", "off"}, kStatus, kIdleMs, kStillGoal);
    still_rate = state.counters["sim_s_per_wall_s"];
}

// The USB network enumerated by the host PC and up, with no traffic.
void BM_IdleUsbNetworkSilent(benchmark::State& state) {
    const std::string forwards = std::to_string(benchsim::free_port()) + ":80," +
                                 std::to_string(benchsim::free_port()) + ":23";
    run(state, "idle, USB network up and silent", {"--usb-forward", forwards}, kStatus, kIdleMs, kStillGoal);
}

// The timer's Start screen with its animation playing; USB off.
void BM_StartScreenUsbOff(benchmark::State& state) {
    run(state, "Start screen animated, USB off", {"--usb", "off"}, {}, kAnimatedMs, kStartGoal);
}

// A work interval counting down on the Timer scene, both panels animated; USB off.
void BM_TimerSceneUsbOff(benchmark::State& state) {
    run(state, "Timer scene of a running session, USB off", {"--usb", "off"},
        {"run-until Starting Vimo 10000", "clock advance 600", "key ok tap", "run-until Started 5000"}, kAnimatedMs,
        kTimerGoal);
}

BENCHMARK(BM_IdleUsbOff)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IdleUsbNetworkSilent)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StartScreenUsbOff)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_TimerSceneUsbOff)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
