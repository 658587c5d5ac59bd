// Boots the kernel on the simulated core and runs a test body in a task. A started scheduler
// is global to the process, so each test process boots it once: register tests with
// gtest_discover_tests (one process per test case) and link kernel_test_support.
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#include "sim/cpu.h"

#include <gtest/gtest.h>

#include <functional>

namespace ktest {

struct Options {
    sim_clock_mode_t mode = SIM_CLOCK_VIRTUAL;
    uint32_t start_tick = 0;
    UBaseType_t priority = 10;             // of the task running the body
    std::function<void()> before_start;    // runs on the start-up context before the scheduler
};

// Runs body in the task "test" and returns once it finished. Once per process.
void run(const std::function<void()> &body, const Options &options = {});

// Runs body in an own task of the given priority (static memory from a small pool).
TaskHandle_t spawn(const char *name, UBaseType_t priority, std::function<void()> body);

// Lets every ready task above `prio` run until it blocks, then returns (the caller drops to prio
// for that while). Deterministic in both time modes, unlike a short delay.
void run_tasks_above(UBaseType_t prio);

// Time-mode parameter for suites that run in both modes.
class ModeTest : public ::testing::TestWithParam<sim_clock_mode_t> {
protected:
    void boot(const std::function<void()> &body, Options options = {}) {
        options.mode = GetParam();
        run(body, options);
    }
};

std::string mode_name(const ::testing::TestParamInfo<sim_clock_mode_t> &info);

}  // namespace ktest

#define KTEST_BOTH_MODES(suite) \
    INSTANTIATE_TEST_SUITE_P(Modes, suite, ::testing::Values(SIM_CLOCK_VIRTUAL, SIM_CLOCK_REALTIME), ktest::mode_name)
