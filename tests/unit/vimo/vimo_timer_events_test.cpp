// The queue that carries the engine's events to the application: it never makes the engine
// wait, a newer Tick replaces one still waiting at the end, changes keep the engine's order.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "vimo_timer.h"
#include "vimo_timer_events.h"

namespace {

VimoTimerEvent tick(uint32_t elapsed, uint32_t remain) {
    VimoTimerEvent e{};
    e.type = VimoTimerEventTypeTick;
    e.time = {elapsed, remain};
    return e;
}
VimoTimerEvent state(VimoTimerState s) {
    VimoTimerEvent e{};
    e.type = VimoTimerEventTypeStateChanged;
    e.state = s;
    return e;
}
VimoTimerEvent mode(VimoTimerMode m) {
    VimoTimerEvent e{};
    e.type = VimoTimerEventTypeModeChanged;
    e.mode = m;
    return e;
}
VimoTimerEvent ended(bool forced) {
    VimoTimerEvent e{};
    e.type = VimoTimerEventTypeIntervalEnded;
    e.is_force_ended = forced;
    return e;
}

// Only the member that belongs to the event's type is compared. A Tick and a ModeChanged are never
// the same, and what a Tick holds in its other members has no influence.
bool same(const VimoTimerEvent& a, const VimoTimerEvent& b) {
    if(a.type != b.type) return false;
    switch(a.type) {
    case VimoTimerEventTypeTick:
        return a.time.elapsed_s == b.time.elapsed_s && a.time.remain_s == b.time.remain_s;
    case VimoTimerEventTypeModeChanged:
        return a.mode == b.mode;
    case VimoTimerEventTypeStateChanged:
        return a.state == b.state;
    case VimoTimerEventTypeIntervalEnded:
        return a.is_force_ended == b.is_force_ended;
    }
    // Reached only for a type outside the four above, so an event of unknown type does not even
    // equal itself.
    return false;
}

// Takes until the queue reports that nothing is left, so the queue is empty afterwards. The event
// is read only after a take that succeeded.
std::vector<VimoTimerEvent> take_all(VimoTimerEvents* queue) {
    std::vector<VimoTimerEvent> out;
    VimoTimerEvent e;
    while(vimo_timer_events_take(queue, &e)) out.push_back(e);
    return out;
}

// One table row: everything in put goes in before the first take, and taken is what must then come
// out. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct Sequence {
    const char* name;
    std::vector<VimoTimerEvent> put;
    std::vector<VimoTimerEvent> taken;
};

class VimoTimerEventsSequence : public testing::TestWithParam<Sequence> {};

TEST_P(VimoTimerEventsSequence, KeepsTheChangesInOrderAndOnlyTheNewestOfAdjacentTicks) {
    const Sequence& c = GetParam();
    // A zeroed queue is already an empty one; no set-up call comes before the first put.
    VimoTimerEvents queue{};
    for(const VimoTimerEvent& e : c.put) vimo_timer_events_put(&queue, &e);
    const std::vector<VimoTimerEvent> taken = take_all(&queue);
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the length
    // of the first.
    ASSERT_EQ(taken.size(), c.taken.size());
    for(size_t i = 0; i < taken.size(); i++) EXPECT_TRUE(same(taken[i], c.taken[i])) << "event " << i;
}

// No two Ticks are neighbours here, so none can be merged. Of these 24 events, any that go missing
// were dropped for lack of room.
std::vector<VimoTimerEvent> long_run() {
    std::vector<VimoTimerEvent> events;
    for(uint32_t i = 0; i < 12; i++) {
        events.push_back(state(i % 2 ? VimoTimerStateRest : VimoTimerStateWork));
        events.push_back(tick(i, 300 - i));
    }
    return events;
}

// Twelve changes with a Tick after each: the oldest Ticks make room, every change stays.
std::vector<VimoTimerEvent> long_run_taken() {
    // Twelve changes and the Ticks of rounds 8 to 11 make 16 events, which is the room this
    // expectation counts on. A queue of another size needs another limit than 8.
    std::vector<VimoTimerEvent> events;
    for(uint32_t i = 0; i < 12; i++) {
        events.push_back(state(i % 2 ? VimoTimerStateRest : VimoTimerStateWork));
        if(i >= 8) events.push_back(tick(i, 300 - i));
    }
    return events;
}

INSTANTIATE_TEST_SUITE_P(
    Events, VimoTimerEventsSequence,
    testing::Values(Sequence{"TicksMerge", {tick(0, 3), tick(1, 2), tick(2, 1)}, {tick(2, 1)}},
                    Sequence{"StartThenTicksThenEnd",
                             {mode(VimoTimerModeInterval), state(VimoTimerStateWork), tick(0, 2), tick(1, 1),
                              tick(2, 0), ended(false)},
                             {mode(VimoTimerModeInterval), state(VimoTimerStateWork), tick(2, 0), ended(false)}},
                    Sequence{"TickAfterAChangeIsKept",
                             {tick(5, 0), state(VimoTimerStateRest), tick(0, 300)},
                             {tick(5, 0), state(VimoTimerStateRest), tick(0, 300)}},
                    Sequence{"FullQueueGivesUpItsOldestTicks", long_run(), long_run_taken()}),
    [](const testing::TestParamInfo<Sequence>& info) { return info.param.name; });

// A stalled application never stalls the engine: a run whose events nobody takes for minutes
// still answers every request, and what is taken afterwards is in the engine's order.
TEST(VimoTimerEvents, TheEngineNeverWaitsForAnApplicationThatTakesNothing) {
    tavotest::run([] {
        // Declared before the timer that gets its address as callback context, and drained only
        // after that timer is freed.
        VimoTimerEvents queue{};
        VimoTimer* timer = vimo_timer_alloc();
        VimoTimerConfig config = vimo_timer_config_default;
        config.mode = VimoTimerModeInterval;
        config.enable_autostart = true;
        // Demo mode shortens the countdowns, so 40 simulated seconds are enough for a run with
        // much to report.
        config.enable_demo_mode = true;
        config.cycle_count = 3;
        vimo_timer_set_config(timer, &config);
        vimo_timer_set_callback(
            timer, [](const VimoTimerEvent* e, void* context) {
                vimo_timer_events_put(static_cast<VimoTimerEvents*>(context), e);
            },
            &queue);
        vimo_timer_start(timer);
        for(int i = 0; i < 40; i++) {
            tavo_delay_tick(tavo_ms_to_ticks(1000));
            vimo_timer_add_time(timer, i % 2 ? 5 : -5);
        }
        vimo_timer_set_callback(timer, nullptr, nullptr);
        const VimoTimerState final_state = vimo_timer_get_state(timer);
        vimo_timer_free(timer);

        const std::vector<VimoTimerEvent> taken = take_all(&queue);
        ASSERT_GE(taken.size(), 3u);
        EXPECT_TRUE(same(taken[0], mode(VimoTimerModeInterval)));
        EXPECT_TRUE(same(taken[1], state(VimoTimerStateWork)));
        // Starts at 1 because each event is checked against the one before it.
        for(size_t i = 1; i < taken.size(); i++) {
            EXPECT_FALSE(taken[i].type == VimoTimerEventTypeTick && taken[i - 1].type == VimoTimerEventTypeTick)
                << "event " << i;
        }
        // The last change taken names the state the engine is in.
        VimoTimerState last = VimoTimerStateIdle;
        // The end of a whole run is reported as IntervalEnded without a StateChanged to Idle. The
        // comparison therefore needs a run still going after the 40 seconds, which three cycles
        // with autostart provide.
        for(const VimoTimerEvent& e : taken)
            if(e.type == VimoTimerEventTypeStateChanged) last = e.state;
        EXPECT_EQ(last, final_state);
    });
}

struct Fraction {
    VimoTimerTime time;
    float fraction;
};

class VimoTimerTimeFraction : public testing::TestWithParam<Fraction> {};

TEST_P(VimoTimerTimeFraction, IsThePartGoneAndZeroForAnEmptyInterval) {
    const float got = vimo_timer_time_fraction(&GetParam().time);
    EXPECT_FALSE(std::isnan(got));
    EXPECT_FLOAT_EQ(got, GetParam().fraction);
}

// The first pair would divide zero by zero. In the last, a 32-bit sum would wrap to 4294967294 and
// give about 1 instead of 0.5, so the total has to be formed in a wider type.
INSTANTIATE_TEST_SUITE_P(Times, VimoTimerTimeFraction,
                         testing::Values(Fraction{{0, 0}, 0.0f}, Fraction{{0, 300}, 0.0f}, Fraction{{150, 150}, 0.5f},
                                         Fraction{{300, 0}, 1.0f},
                                         Fraction{{UINT32_MAX, UINT32_MAX}, 0.5f}));

} // namespace
