// Simulated time: virtual jumps, tickless stepping, exact spin ends, wrap-around, pended ticks,
// outside inputs, hold/advance, and the real-time catch-up of late ticks.
#include "kernel_fixture.hpp"

#include "semphr.h"
#include "sim/cpu_model.hpp"
#include "timers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

using ktest::ModeTest;
using ktest::spawn;

namespace {

constexpr uint64_t kMs = 1000000;
constexpr unsigned kIrq = 5;

std::atomic<uint32_t> systick_runs{0};
SemaphoreHandle_t irq_sem;

void counting_systick() {
    ++systick_runs;
    xPortSysTickHandler();
}

void give_from_irq() {
    BaseType_t woken = pdFALSE;
    xSemaphoreGiveFromISR(irq_sem, &woken);
    portYIELD_FROM_ISR(woken);
}

void setup_irq(StaticSemaphore_t *buffer) {
    irq_sem = xSemaphoreCreateBinaryStatic(buffer);
    sim_nvic_set_handler(kIrq, give_from_irq);
    sim_nvic_set_priority(kIrq, 10);
    sim_nvic_enable(kIrq);
}

TEST(VirtualTime, IdleJumpsAndStepsTheTickInOneGo) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        sim_systick_set_handler(counting_systick);
        const TickType_t n = 25 * 60 * 1000;  // 25 minutes
        uint64_t t0 = sim_clock_now_ns();
        TickType_t k0 = xTaskGetTickCount();
        systick_runs = 0;
        vTaskDelay(n);
        EXPECT_EQ(xTaskGetTickCount() - k0, n);
        uint64_t dt = sim_clock_now_ns() - t0;
        EXPECT_LE(dt, uint64_t(n) * kMs);
        EXPECT_GT(dt, uint64_t(n - 1) * kMs);
        EXPECT_LE(systick_runs.load(), 2u);  // the idle core skipped the ticks in between
    }, o);
}

TEST(VirtualTime, ModelEventWakesTaskAtItsExactTime) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        StaticSemaphore_t sb;
        setup_irq(&sb);
        const uint64_t at = sim_clock_now_ns() + 1500 * 1000 + 7;
        sim::schedule_at(at, [] { sim::raise_irq(kIrq); });
        EXPECT_EQ(xSemaphoreTake(irq_sem, portMAX_DELAY), pdPASS);
        EXPECT_EQ(sim_clock_now_ns(), at);
        // A cancelled event never runs.
        sim::EventId id = sim::schedule_in(kMs, [] { sim::raise_irq(kIrq); });
        EXPECT_TRUE(sim::cancel(id));
        EXPECT_FALSE(sim::cancel(id));
        EXPECT_EQ(xSemaphoreTake(irq_sem, 5), pdFAIL);
    }, o);
}

// Events run in (time, queueing) order whatever was cancelled among them, here far more than
// stay queued; the id of an event that ran or was cancelled stays dead once its place in the
// queue serves another.
TEST(VirtualTime, EventsRunInTimeThenQueueOrderThroughManyCancels) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        StaticSemaphore_t sb;
        setup_irq(&sb);
        static std::vector<int> ran;
        ran.clear();
        constexpr int kEvents = 3000;
        const uint64_t t0 = sim_clock_now_ns() + kMs;
        std::vector<sim::EventId> ids;
        std::vector<std::pair<uint64_t, int>> kept;
        for (int i = 0; i < kEvents; i++) {
            // Later queued, sooner due; three share each time.
            const uint64_t at = t0 + uint64_t((kEvents - i) / 3) * 1000;
            ids.push_back(sim::schedule_at(at, [i] { ran.push_back(i); }));
            if (i % 4 == 0) kept.emplace_back(at, i);
        }
        for (int i = 0; i < kEvents; i++) {
            if (i % 4 != 0) {
                ASSERT_TRUE(sim::cancel(ids[size_t(i)]));
            }
        }
        std::sort(kept.begin(), kept.end());
        sim::schedule_at(t0 + kEvents * 1000, [] { sim::raise_irq(kIrq); });
        ASSERT_EQ(xSemaphoreTake(irq_sem, portMAX_DELAY), pdPASS);
        std::vector<int> expected;
        for (auto [at, i] : kept) expected.push_back(i);
        EXPECT_EQ(ran, expected);
        // The freed places are taken again; the old ids name none of the new events.
        std::vector<sim::EventId> again;
        for (int i = 0; i < 100; i++) again.push_back(sim::schedule_in(kMs, [] {}));
        for (int i : {0, 1, 2, 4, kEvents - 1}) EXPECT_FALSE(sim::cancel(ids[size_t(i)])) << i;
        EXPECT_FALSE(sim::cancel(0));
        EXPECT_FALSE(sim::cancel(~sim::EventId(0)));
        for (sim::EventId id : again) EXPECT_TRUE(sim::cancel(id));
    }, o);
}

// A model timer is an event kept apart: it runs among the events in (time, order of arming)
// order, arming it again moves it, a cancelled one never runs, a spin stops at it (and runs what
// it queues for that moment), and a bus access that steps past its time runs it at the next
// preemption point, as it would an event.
TEST(VirtualTime, AModelTimerRunsAsAnEventWould) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        static std::vector<std::pair<char, uint64_t>> runs;
        runs.clear();
        static sim::Timer timer{[](void*) { runs.emplace_back('t', sim_clock_now_ns()); }, nullptr};
        const uint64_t t0 = sim_clock_now_ns() + kMs;
        sim::schedule_at(t0, [] { runs.emplace_back('a', sim_clock_now_ns()); });
        timer.arm(t0 + 5000);
        timer.arm(t0);  // moved: after the event queued before it at the same time
        sim::schedule_at(t0, [] { runs.emplace_back('b', sim_clock_now_ns()); });
        while (sim_clock_now_ns() < t0 + 1000) sim_cpu_spin_until(t0 + 1000);
        const std::vector<std::pair<char, uint64_t>> in_order = {{'a', t0}, {'t', t0}, {'b', t0}};
        EXPECT_EQ(runs, in_order);
        EXPECT_FALSE(timer.armed());

        runs.clear();
        const uint64_t t1 = sim_clock_now_ns();
        timer.arm(t1 + 7000);
        timer.cancel();
        while (sim_clock_now_ns() < t1 + 10000) sim_cpu_spin_until(t1 + 10000);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(sim_clock_now_ns(), t1 + 10000);

        // A spin without a deadline stops at it; a bus access that ends past it runs it late.
        const uint64_t t2 = sim_clock_now_ns();
        timer.arm(t2 + 3000);
        while (runs.empty()) sim_cpu_spin_until(0);
        timer.arm(sim_clock_now_ns() + SIM_BUS_COST_NS / 2);
        sim_cpu_bus_access();
        sim_cpu_bus_access();
        const std::vector<std::pair<char, uint64_t>> stepped = {{'t', t2 + 3000}, {'t', t2 + 3000 + SIM_BUS_COST_NS}};
        EXPECT_EQ(runs, stepped);

        // One spin to a timer due before anything else also runs what it queues for that
        // moment, and stops there.
        runs.clear();
        static sim::Timer chained{[](void*) {
                                      runs.emplace_back('c', sim_clock_now_ns());
                                      sim::schedule_at(sim_clock_now_ns(),
                                                       [] { runs.emplace_back('d', sim_clock_now_ns()); });
                                  },
                                  nullptr};
        const uint64_t t3 = sim_clock_now_ns();
        chained.arm(t3 + 2000);
        sim::schedule_at(t3 + 2500, [] { runs.emplace_back('e', sim_clock_now_ns()); });
        sim_cpu_spin_until(0);
        const std::vector<std::pair<char, uint64_t>> chain = {{'c', t3 + 2000}, {'d', t3 + 2000}};
        EXPECT_EQ(runs, chain);
        EXPECT_EQ(sim_clock_now_ns(), t3 + 2000);
        while (runs.size() < 3) sim_cpu_spin_until(0);
        EXPECT_EQ(runs.back(), std::make_pair('e', t3 + 2500));
    }, o);
}

// A quiet event does not stop the idle clock: it runs late, just before the next ordinary
// event, and in time order with it. Once anything else has run it stops the clock again.
TEST(VirtualTime, QuietEventRunsBeforeTheNextOrdinaryOneUntilSomethingHappens) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        StaticSemaphore_t sb;
        setup_irq(&sb);
        static std::vector<std::pair<char, uint64_t>> runs;
        runs.clear();
        // Queued by an event while the core idles, all within one tick: nothing else happens.
        constexpr uint64_t kStep = 100 * 1000;
        static uint64_t t0;
        t0 = sim_clock_now_ns() + kStep;
        sim::schedule_at(t0, [] {
            sim::schedule_quiet_at(t0 + kStep, [] { runs.emplace_back('q', sim_clock_now_ns()); });
            sim::schedule_at(t0 + 3 * kStep, [] {
                runs.emplace_back('o', sim_clock_now_ns());
                sim::raise_irq(kIrq);
            });
        });
        ASSERT_EQ(xSemaphoreTake(irq_sem, portMAX_DELAY), pdPASS);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0], std::make_pair('q', t0 + 3 * kStep));
        EXPECT_EQ(runs[1], std::make_pair('o', t0 + 3 * kStep));
        // Queued, then a register access: the clock stops at its time.
        const uint64_t t1 = sim_clock_now_ns();
        sim::schedule_quiet_at(t1 + kStep, [] {
            runs.emplace_back('q', sim_clock_now_ns());
            sim::raise_irq(kIrq);
        });
        sim_cpu_bus_access();
        ASSERT_EQ(xSemaphoreTake(irq_sem, portMAX_DELAY), pdPASS);
        EXPECT_EQ(runs.back(), std::make_pair('q', t1 + kStep));
    }, o);
}

TEST(VirtualTime, SpinsBusCostAndCycleCounterAreExact) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        struct Case {
            uint32_t hz;
            uint64_t spin_ns;
            uint32_t cycles;
        };
        const Case cases[] = {{4000000, 1000, 4}, {160000000, 1000, 160}, {160000000, 250000, 40000}};
        for (const Case &c : cases) {
            sim_cpu_set_core_clock_hz(c.hz);
            uint32_t c0 = sim_dwt_cyccnt_peek();
            uint64_t t0 = sim_clock_now_ns();
            while (sim_clock_now_ns() < t0 + c.spin_ns) sim_cpu_spin_until(t0 + c.spin_ns);  // ticks may interleave
            EXPECT_EQ(sim_clock_now_ns(), t0 + c.spin_ns) << c.hz;
            EXPECT_EQ(sim_dwt_cyccnt_peek() - c0, c.cycles) << c.hz;
        }
        uint64_t t0 = sim_clock_now_ns();
        for (int i = 0; i < 10; ++i) sim_cpu_bus_access();
        EXPECT_EQ(sim_clock_now_ns() - t0, 10u * SIM_BUS_COST_NS);
        // A cycle-counter read with nothing due jumps to the next event (here the next tick).
        TickType_t k0 = xTaskGetTickCount();
        while (xTaskGetTickCount() == k0) sim_dwt_cyccnt();
        EXPECT_EQ(xTaskGetTickCount(), k0 + 1);
        // SysTick follows the core clock: still one tick per millisecond after a change.
        sim_cpu_set_core_clock_hz(4000000);
        k0 = xTaskGetTickCount();
        t0 = sim_clock_now_ns();
        vTaskDelay(10);
        EXPECT_EQ(xTaskGetTickCount() - k0, 10u);
        EXPECT_LE(sim_clock_now_ns() - t0, 10 * kMs);
    }, o);
}

// A model's burst of register accesses inside its event moves the clock as that many single
// accesses do, also where a held clock's limit stops them part of the way.
TEST(VirtualTime, ABusBurstCountsAsItsAccessesOneByOne) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        StaticSemaphore_t sb;
        setup_irq(&sb);
        // 30000 accesses take 1.5 ms: a limit 1 ms ahead stops them there.
        constexpr uint32_t kAccesses = 30000;
        static uint64_t singles[2], burst[2];
        static sim_bus_burst_t held;
        sim::schedule_in(kMs, [] {
            uint64_t t = sim_clock_now_ns();
            for (uint32_t i = 0; i < 7; i++) sim_cpu_bus_access();
            singles[0] = sim_clock_now_ns() - t;
            const sim_bus_burst_t b = sim_cpu_bus_burst(7);
            burst[0] = b.end_ns - b.start_ns;
            EXPECT_EQ(b.step_ns, uint64_t(SIM_BUS_COST_NS));
            EXPECT_EQ(b.end_ns, sim_clock_now_ns());
            sim_clock_hold();
            sim_clock_advance_ms(1);
            t = sim_clock_now_ns();
            for (uint32_t i = 0; i < kAccesses; i++) sim_cpu_bus_access();
            singles[1] = sim_clock_now_ns() - t;
            sim_clock_hold();
            sim_clock_advance_ms(1);
            held = sim_cpu_bus_burst(kAccesses);
            burst[1] = held.end_ns - held.start_ns;
            sim_clock_run();
            sim::raise_irq(kIrq);
        });
        ASSERT_EQ(xSemaphoreTake(irq_sem, portMAX_DELAY), pdPASS);
        EXPECT_EQ(singles[0], 7u * SIM_BUS_COST_NS);
        EXPECT_EQ(burst[0], singles[0]);
        EXPECT_EQ(singles[1], kMs);
        EXPECT_EQ(burst[1], singles[1]);
    }, o);
}

TEST(VirtualTime, HeldClockMovesOnlyWhenAdvanced) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        sim_clock_hold();
        std::thread controller([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sim_clock_advance_ms(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sim_clock_advance_ms(3);
        });
        uint64_t t0 = sim_clock_now_ns();
        TickType_t k0 = xTaskGetTickCount();
        vTaskDelay(5);  // needs both advances
        EXPECT_EQ(xTaskGetTickCount() - k0, 5u);
        EXPECT_LE(sim_clock_now_ns() - t0, 6 * kMs);
        controller.join();
        sim_clock_run();
    }, o);
}

// What is due at the moment a held clock reaches (an event, one it queues for the same moment,
// the interrupt that one raises) has all run before the core is taken to be there.
TEST(VirtualTime, WorkWaitingForAHeldClockSeesAllThatIsDueAtItsMoment) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        StaticSemaphore_t sb;
        setup_irq(&sb);
        static int steps, seen;
        steps = 0;
        seen = -1;
        sim_nvic_set_handler(kIrq, [] {
            ++steps;
            give_from_irq();
        });
        sim_clock_hold();
        sim::schedule_in(0, [] {
            ASSERT_TRUE(sim_clock_advance_ms(2));
            sim::when_held([] {
                seen = steps;
                sim_clock_run();
            });
            sim::schedule_in(2 * kMs, [] {
                ++steps;
                sim::schedule_in(0, [] {
                    ++steps;
                    sim::raise_irq(kIrq);
                });
            });
        });
        ASSERT_EQ(xSemaphoreTake(irq_sem, portMAX_DELAY), pdPASS);
        while (seen < 0) vTaskDelay(1);
        EXPECT_EQ(seen, 3);
        // A spin whose deadline lies past the limit, with nothing due before, gets there too
        // (a limit between two ticks).
        seen = -1;
        sim::schedule_in(kMs / 2, [] {
            sim_clock_hold();
            sim_clock_advance_ms(1);
            sim::when_held([] {
                seen = 1;
                sim_clock_run();
            });
        });
        const uint64_t deadline = sim_clock_now_ns() + 5 * kMs;
        for (int spins = 0; spins < 1000 && seen < 0; spins++) sim_cpu_spin_until(deadline);
        EXPECT_EQ(seen, 1);
        // A clock that runs freely holds nothing back.
        seen = -1;
        sim::when_held([] { seen = 0; });
        EXPECT_EQ(seen, 0);
        EXPECT_FALSE(sim_clock_advance_ms(1));
    }, o);
}

TEST(VirtualTime, OpenOutsideFlowFollowsHostTime) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        sim_clock_flow_open();
        auto h0 = std::chrono::steady_clock::now();
        vTaskDelay(20);
        auto host = std::chrono::steady_clock::now() - h0;
        sim_clock_flow_close();
        EXPECT_GE(host, std::chrono::milliseconds(15));
    }, o);
}

std::atomic<bool> peer_held_by_host{false};
bool peer_waits() { return peer_held_by_host.load(); }

// A peer's connection the host has completed but no thread has passed on yet (a thread the host
// runs late): the idle core does not leap ahead of it. Once the peer is taken in (a flow opens
// and closes again) the 25-minute wait ends as ever.
TEST(VirtualTime, APeerTheHostHoldsKeepsTheClockFromLeapingUntilTakenIn) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        peer_held_by_host = true;
        sim_clock_set_peer_probe(peer_waits);
        const uint64_t t0 = sim_clock_now_ns();
        std::atomic<uint64_t> taken_at{0};
        std::thread late_thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sim_clock_flow_open();
            taken_at = sim_clock_now_ns();
            peer_held_by_host = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sim_clock_flow_close();
        });
        const TickType_t k0 = xTaskGetTickCount();
        vTaskDelay(25 * 60 * 1000);
        late_thread.join();
        sim_clock_set_peer_probe(nullptr);
        EXPECT_EQ(xTaskGetTickCount() - k0, 25u * 60 * 1000);
        EXPECT_LT(taken_at.load() - t0, SIM_PEER_PROBE_NS);
    }, o);
}

// A host that stalls a busy core makes the world slower, not the core: the clock moves by the
// core's own work alone and lags the host. Once the core waits it catches up, the tickless idle
// stepping the ticks it passes as in virtual time.
TEST(RealTime, AStalledCoreLagsAndCatchesUpInSteps) {
    ktest::Options o;
    o.mode = SIM_CLOCK_REALTIME;
    ktest::run([] {
        vTaskDelay(1);
        TickType_t k0 = xTaskGetTickCount();
        const uint64_t t0 = sim_clock_now_ns();
        // Hold the core without a preemption point for 200 ms of host time.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
        }
        sim_cpu_preempt();
        EXPECT_LT(sim_clock_now_ns() - t0, 1'000'000u);
        EXPECT_EQ(xTaskGetTickCount(), k0);
        // Far behind the host, the delay ends on its own tick, not at the host's time.
        vTaskDelay(50);
        EXPECT_EQ(xTaskGetTickCount() - k0, 50u);
        EXPECT_LT(sim_clock_now_ns() - t0, 60'000'000u);
    }, o);
}

// A line's characters, spaced by their port model, arrive while the clock follows the host and
// lags it after a stall: each one's handler runs before the next character lands, as on the
// device, instead of all of them landing in one late step.
std::vector<int> line_order;
int line_byte = -1;

void read_line_byte() {
    sim_cpu_bus_access();  // the status register, then the data register
    line_order.push_back(line_byte);
    sim_cpu_bus_access();
}

TEST(VirtualTime, ALaggingClockDeliversALinesCharactersOneByOne) {
    ktest::Options o;
    o.mode = SIM_CLOCK_VIRTUAL;
    ktest::run([] {
        StaticSemaphore_t sb;
        setup_irq(&sb);
        sim_nvic_set_handler(kIrq, read_line_byte);
        line_order.clear();
        sim_clock_flow_open();
        const uint64_t t0 = sim_clock_now_ns();
        constexpr int kBytes = 10;
        constexpr uint64_t kCharNs = 10'850;  // 921600 baud
        for (int i = 0; i < kBytes; i++) {
            sim::schedule_at(t0 + 1000 + uint64_t(i) * kCharNs, [i] {
                line_byte = i;
                sim::raise_irq(kIrq);
            });
        }
        // The host stalls the core past every character's time.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < end) {
        }
        vTaskDelay(5);
        sim_clock_flow_close();
        std::vector<int> expected(kBytes);
        for (int i = 0; i < kBytes; i++) expected[size_t(i)] = i;
        EXPECT_EQ(line_order, expected);
    }, o);
}

class Time : public ModeTest {};

TEST_P(Time, OutsideInputWakesTheCore) {
    boot([this] {
        StaticSemaphore_t sb;
        setup_irq(&sb);
        std::thread host([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sim::post_input([] { sim::raise_irq(kIrq); });
        });
        const uint64_t t0 = sim_clock_now_ns();
        EXPECT_EQ(xSemaphoreTake(irq_sem, portMAX_DELAY), pdPASS);
        // With no deadline anywhere, virtual time waits for the input instead of jumping.
        if (GetParam() == SIM_CLOCK_VIRTUAL) {
            EXPECT_LT(sim_clock_now_ns() - t0, kMs);
        }
        host.join();
    });
}

// A driver polls a flag a bounded number of turns (register reads), as on the device, where the
// turns take time. On a held clock the poll waits for the clock instead of running out of turns
// while no time passes.
TEST_P(Time, AFlagPollOnAHeldClockEndsOnceTheClockMoves) {
    boot([] {
        std::atomic<bool> flag{false};
        sim::schedule_in(10000, [&flag] { flag = true; });
        sim_clock_hold();
        std::thread controller([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            sim_clock_advance_ms(1);
        });
        int turn = 0;
        for (; turn < 1000 && !flag; ++turn) sim_cpu_bus_access();
        EXPECT_TRUE(flag.load()) << "turns " << turn;
        controller.join();
        sim_clock_run();
    });
}

TEST_P(Time, TickWrapsAroundFromTheStartTick) {
    ktest::Options o;
    // In real time the host may stall the first read by far more than a few ticks.
    const TickType_t start = 0u - (GetParam() == SIM_CLOCK_REALTIME ? 1000u : 16u);
    o.start_tick = start;
    boot(
        [start] {
            TickType_t k0 = xTaskGetTickCount();
            ASSERT_GE(k0, start);  // not wrapped yet
            const TickType_t past_wrap = TickType_t(0u - k0) + 16u;
            vTaskDelay(past_wrap);
            TickType_t k1 = xTaskGetTickCount();
            EXPECT_LT(k1, k0);  // wrapped
            EXPECT_GE(TickType_t(k1 - k0), past_wrap);
            // Time-outs and timers across the wrap.
            StaticSemaphore_t sb;
            SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&sb);
            EXPECT_EQ(xSemaphoreTake(s, 5), pdFAIL);
            EXPECT_GE(TickType_t(xTaskGetTickCount() - k1), 5u);
        },
        o);
}

TEST_P(Time, TicksPendWhileTheSchedulerIsSuspended) {
    boot([] {
        vTaskDelay(1);
        TickType_t k0 = xTaskGetTickCount();
        vTaskSuspendAll();
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        uint64_t end = sim_clock_now_ns() + 5 * kMs + kMs / 2;
        while (sim_clock_now_ns() < end) sim_cpu_spin_until(end);
        EXPECT_EQ(xTaskGetTickCount(), k0);  // ticks pended, count unchanged
        xTaskResumeAll();
        EXPECT_GE(xTaskGetTickCount() - k0, 5u);
        if (GetParam() == SIM_CLOCK_VIRTUAL) {
            EXPECT_EQ(xTaskGetTickCount() - k0, 5u);
        }
    });
}

KTEST_BOTH_MODES(Time);

}  // namespace
