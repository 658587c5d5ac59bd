// The work/rest timer engine in virtual time: each case drives the engine's requests from the
// test thread and compares every event (with its simulated time since the case began), the
// engine's own log lines, the final state and the cycles done.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "vimo_timer.h"

namespace {

// An event flattened to plain numbers, so that a whole run can be compared as one vector. What a
// means depends on type, and b stays 0 for everything but a Tick.
struct Event {
    uint32_t at_ms;
    VimoTimerEventType type;
    uint32_t a; // elapsed, mode, state or is_force_ended
    uint32_t b; // remain (Tick only)

    // Time is part of equality: the right event a millisecond late is a mismatch.
    bool operator==(const Event&) const = default;
};

using Events = std::vector<Event>;
using Lines = std::vector<std::string>;

// Lets gtest print readable events when two lists differ. The names are indexed by the enum's
// value, so their order has to follow that of VimoTimerEventType.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    static const char* const names[] = {"Tick", "ModeChanged", "StateChanged", "IntervalEnded"};
    out << e.at_ms << "ms " << names[e.type] << "(" << e.a;
    if(e.type == VimoTimerEventTypeTick) out << ", " << e.b;
    return out << ")";
}

Event tick(uint32_t at_ms, uint32_t elapsed, uint32_t remain) {
    return {at_ms, VimoTimerEventTypeTick, elapsed, remain};
}
Event mode_changed(uint32_t at_ms, VimoTimerMode mode) {
    return {at_ms, VimoTimerEventTypeModeChanged, mode, 0};
}
Event state_changed(uint32_t at_ms, VimoTimerState state) {
    return {at_ms, VimoTimerEventTypeStateChanged, state, 0};
}
Event interval_ended(uint32_t at_ms, bool forced) {
    return {at_ms, VimoTimerEventTypeIntervalEnded, forced, 0};
}

// The left list is taken by value and extended, so the operands of a chain such as a + b + c keep
// their contents.
Events operator+(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a forced start of an interval of `seconds` reports at `at_ms`.
Events started(uint32_t at_ms, VimoTimerState state, uint32_t seconds) {
    // The order matters to the comparison: the new state comes first, then a Tick with nothing
    // elapsed, both at the same millisecond.
    return {state_changed(at_ms, state), tick(at_ms, 0, seconds)};
}

// The ticks of a countdown of `seconds` begun at `from_ms`, `count` of them (all by default).
Events countdown(uint32_t from_ms, uint32_t seconds, uint32_t count = UINT32_MAX) {
    // Counting starts at 1 because the Tick for zero elapsed belongs to started(). For example,
    // countdown(0, 300, 2) gives (1, 299) at 1000 ms and (2, 298) at 2000 ms; without a count the
    // last one is (300, 0).
    Events out;
    for(uint32_t k = 1; k <= seconds && k <= count; k++) out.push_back(tick(from_ms + k * 1000, k, seconds - k));
    return out;
}

// Wait is no request to the engine; it only lets simulated time pass between requests.
enum class Op { Start, Stop, Toggle, Skip, Add, Wait };

// The argument is signed minutes for Add and milliseconds for Wait. The other operations ignore
// it.
struct Step {
    Op op;
    int32_t arg = 0;
};

Step start() {
    return {Op::Start};
}
Step stop() {
    return {Op::Stop};
}
Step toggle() {
    return {Op::Toggle};
}
Step skip() {
    return {Op::Skip};
}
Step add(int32_t minutes) {
    return {Op::Add, minutes};
}
Step wait(int32_t ms) {
    return {Op::Wait, ms};
}

// Starts from the engine's defaults, so a case states only what differs. A change to those
// defaults reaches every case built this way.
VimoTimerConfig config_with(const std::function<void(VimoTimerConfig&)>& change) {
    VimoTimerConfig config = vimo_timer_config_default;
    change(config);
    return config;
}

VimoTimerConfig simple(uint32_t minutes) {
    return config_with([=](VimoTimerConfig& c) {
        c.mode = VimoTimerModeSimple;
        c.time_mn = minutes;
    });
}

// Sets no mode and relies on Interval being the default, which AFreshEngineHoldsTheDefaults
// checks.
VimoTimerConfig interval(uint32_t work, uint32_t rest, uint32_t cycles, bool autostart) {
    return config_with([=](VimoTimerConfig& c) {
        c.work_time_mn = work;
        c.rest_time_mn = rest;
        c.cycle_count = cycles;
        c.enable_autostart = autostart;
    });
}

// Both the script and its complete outcome: events and lines must match in full, so an extra one
// fails the case just as a missing one does.
struct EngineCase {
    const char* name;
    VimoTimerConfig config;
    std::vector<Step> steps;
    Events events;
    Lines lines; // the engine's log lines: level letter and text
    VimoTimerState state;
    uint32_t cycles_done;
    friend void PrintTo(const EngineCase& c, std::ostream* out) {
        *out << c.name;
    }
};

// The state logged here is the one the engine was in when the start arrived. The list fits only a
// start from Idle; a start that continues a waiting run logs "I Resumed" instead.
const Lines start_from_idle = {"I Starting", "D Mode changed: Interval", "I Current state: Idle",
                               "D State changed: Work", "I Started"};
const Lines start_simple = {"I Starting", "D Mode changed: Simple", "I Current state: Idle", "D State changed: Work",
                            "I Started"};

Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A Simple countdown of `minutes` started at 0 with `ms` waited, then one request and a second.
EngineCase add_case(const char* name, uint32_t minutes, uint32_t ms, int32_t amount, uint32_t remain_after) {
    const uint32_t seconds = minutes * 60;
    // Whole seconds only: after 170500 ms there have been 170 Ticks, and 430 of 600 seconds
    // remain.
    const uint32_t elapsed = ms / 1000;
    // The time left moves to the next five-minute mark in the direction asked, not by a flat 300
    // seconds. From 430, +5 gives 600 and -5 gives 300; from exactly 600 they give 900 and 300.
    // The result stays between 300 and 86400 seconds. Elapsed time is kept, and the request starts
    // a new full second: after a change at 170500 the next Tick comes at 171500, not at 171000.
    return {name,
            simple(minutes),
            {start(), wait(int32_t(ms)), add(amount), wait(1000)},
            Events{mode_changed(0, VimoTimerModeSimple)} + started(0, VimoTimerStateWork, seconds) +
                countdown(0, seconds, elapsed) +
                Events{tick(ms, elapsed, remain_after), tick(ms + 1000, elapsed + 1, remain_after - 1)},
            start_simple + Lines{"I Interval override"},
            VimoTimerStateWork,
            0};
}

std::vector<EngineCase> engine_cases() {
    // What a 20-minute interval shows in demo mode, one value per second: whole minutes down to
    // 60, then 30, 15, 10, 5 and single seconds. That is 28 Ticks, the last at 28000 ms, so the
    // interval ends at 29000 ms.
    const std::vector<uint32_t> demo_remains = {1140, 1080, 1020, 960, 900, 840, 780, 720, 660, 600, 540, 480, 420, 360,
                                                300,  240,  180,  120, 60,  30,  15,  10,  5,   4,   3,   2,   1,   0};
    Events demo_ticks;
    for(uint32_t k = 0; k < demo_remains.size(); k++) {
        // Elapsed and remaining always add up to the full 1200 seconds, however large the demo
        // step: the first Tick is (60, 1140) at 1000 ms.
        demo_ticks.push_back(tick((k + 1) * 1000, 1200 - demo_remains[k], demo_remains[k]));
    }
    VimoTimerConfig demo = vimo_timer_config_default;
    demo.enable_demo_mode = true;
    VimoTimerConfig infinite = vimo_timer_config_default;
    infinite.mode = VimoTimerModeInfinite;

    // Work, Rest, Work, Rest, Work of 5 minutes each, every one starting a second after the last.
    Events session = Events{mode_changed(0, VimoTimerModeInterval)} + started(0, VimoTimerStateWork, 300);
    Lines session_lines = start_from_idle;
    // Three cycles make five intervals, since no Rest follows the last Work. Even rounds are Work
    // and odd ones Rest.
    for(uint32_t i = 0; i < 5; i++) {
        // An interval takes 300 seconds of Ticks and one more second after reaching zero, hence
        // 301000 ms. The fifth begins at 1204000 and ends at 1505000.
        const uint32_t from = i * 301000;
        session = session + countdown(from, 300);
        const bool last = i == 4;
        // Logged as the interval runs out, so it names the state being left and comes before the
        // line about the change.
        session_lines = session_lines + Lines{i % 2 ? "I Current state: Rest" : "I Current state: Work"};
        // With autostart the intervals in between pass straight to the next state without an
        // IntervalEnded. Only the last one reports it, and no StateChanged to Idle comes with it.
        if(last) {
            session.push_back(interval_ended(from + 301000, false));
            session_lines.push_back("D Interval ended: Idle");
        } else {
            const VimoTimerState next = i % 2 ? VimoTimerStateWork : VimoTimerStateRest;
            session = session + started(from + 301000, next, 300);
            session_lines.push_back(i % 2 ? "D State changed: Work" : "D State changed: Rest");
        }
    }

    // Many waits stop half a second past a Tick, so that the next request cannot coincide with
    // one. Pausing drops the begun second: paused at 2500 and resumed at 7500, the next Tick comes
    // at 8500. Without autostart the engine already stands in Rest while it waits, and the second
    // start sends ModeChanged again before Rest begins. A skipped Work counts as done, so two
    // cycles are complete after three skips, while a stop followed by a start counts from 0 again.
    // Infinite sends no Ticks after its first, and -5 does nothing there.
    return {
        {"StartFromIdle", vimo_timer_config_default, {start(), wait(500)},
         {mode_changed(0, VimoTimerModeInterval), state_changed(0, VimoTimerStateWork), tick(0, 0, 1200)},
         start_from_idle, VimoTimerStateWork, 0},
        {"WorkEndsASecondAfterZeroThenWaitsInRest", interval(5, 5, 3, false), {start(), wait(301500), start(), wait(500)},
         Events{mode_changed(0, VimoTimerModeInterval)} + started(0, VimoTimerStateWork, 300) + countdown(0, 300) +
             Events{interval_ended(301000, false), mode_changed(301500, VimoTimerModeInterval)} +
             started(301500, VimoTimerStateRest, 300),
         start_from_idle + Lines{"I Current state: Work", "D Interval ended: Rest", "I Starting",
                                 "D Mode changed: Interval", "D State changed: Rest", "I Resumed"},
         VimoTimerStateRest, 1},
        {"DemoModeSteps", demo, {start(), wait(40500)},
         Events{mode_changed(0, VimoTimerModeInterval)} + started(0, VimoTimerStateWork, 1200) + demo_ticks +
             Events{interval_ended(29000, false)},
         start_from_idle + Lines{"I Current state: Work", "D Interval ended: Rest"}, VimoTimerStateRest, 1},
        add_case("AddFiveOnSevenTen", 10, 170500, 5, 600),
        add_case("TakeFiveOnSevenTen", 10, 170500, -5, 300),
        add_case("AddFiveOnTenMinutes", 10, 500, 5, 900),
        add_case("TakeFiveOnTenMinutes", 10, 500, -5, 300),
        add_case("TakeFiveOnSixThirty", 10, 210500, -5, 300),
        add_case("AddFiveOnADayStaysADay", 1440, 500, 5, 86400),
        add_case("TakeFiveOnFiveMinutesStaysFive", 10, 300500, -5, 300),
        {"TakeFiveOnFourMinutesIgnored", simple(5), {start(), wait(60500), add(-5), wait(1000)},
         Events{mode_changed(0, VimoTimerModeSimple)} + started(0, VimoTimerStateWork, 300) + countdown(0, 300, 61),
         start_simple, VimoTimerStateWork, 0},
        {"AddWhilePausedIgnored", simple(10), {start(), wait(500), toggle(), add(5), wait(5000)},
         Events{mode_changed(0, VimoTimerModeSimple)} + started(0, VimoTimerStateWork, 600), start_simple + Lines{"I Paused"},
         VimoTimerStateWork, 0},
        {"AddZeroIgnored", simple(10), {start(), wait(500), add(0), wait(1000)},
         Events{mode_changed(0, VimoTimerModeSimple)} + started(0, VimoTimerStateWork, 600) + countdown(0, 600, 1),
         start_simple, VimoTimerStateWork, 0},
        {"SkipWhilePausedIgnored", interval(5, 5, 3, false), {start(), wait(500), toggle(), skip(), wait(3000)},
         Events{mode_changed(0, VimoTimerModeInterval)} + started(0, VimoTimerStateWork, 300),
         start_from_idle + Lines{"I Paused"}, VimoTimerStateWork, 0},
        {"SkipInTheLastWorkEndsTheRun", interval(20, 5, 2, false), {start(), skip(), skip(), skip(), wait(2000)},
         Events{mode_changed(0, VimoTimerModeInterval)} + started(0, VimoTimerStateWork, 1200) +
             started(0, VimoTimerStateRest, 300) + started(0, VimoTimerStateWork, 1200) +
             Events{interval_ended(0, true)},
         start_from_idle + Lines{"I Current state: Work", "D State changed: Rest", "I Current state: Rest",
                                 "D State changed: Work", "I Current state: Work", "D Interval ended: Idle"},
         VimoTimerStateIdle, 2},
        {"SimpleIsOneInterval", simple(25), {start(), wait(1503000)},
         Events{mode_changed(0, VimoTimerModeSimple)} + started(0, VimoTimerStateWork, 1500) + countdown(0, 1500) +
             Events{interval_ended(1501000, false)},
         start_simple + Lines{"I Current state: Work", "D Interval ended: Idle"}, VimoTimerStateIdle, 0},
        {"InfiniteTicksOnceAndPlusFiveMakesItSimple", infinite, {start(), wait(10500), add(-5), add(5), wait(1000)},
         Events{mode_changed(0, VimoTimerModeInfinite)} + started(0, VimoTimerStateWork, 1200) +
             Events{mode_changed(10500, VimoTimerModeSimple)} + started(10500, VimoTimerStateWork, 300) +
             Events{tick(11500, 1, 299)},
         Lines{"I Starting", "D Mode changed: Off", "I Current state: Idle", "D State changed: Work", "I Started",
               "D Mode changed: Simple", "D State changed: Work"},
         VimoTimerStateWork, 0},
        {"StopThenStartIsAFreshRun", interval(5, 5, 3, false), {start(), skip(), stop(), start(), wait(500)},
         Events{mode_changed(0, VimoTimerModeInterval)} + started(0, VimoTimerStateWork, 300) +
             started(0, VimoTimerStateRest, 300) + Events{mode_changed(0, VimoTimerModeInterval)} +
             started(0, VimoTimerStateWork, 300),
         start_from_idle + Lines{"I Current state: Work", "D State changed: Rest", "I Stopped"} + start_from_idle,
         VimoTimerStateWork, 0},
        {"TogglePausesAndResumes", simple(5), {start(), wait(2500), toggle(), wait(5000), toggle(), wait(1000)},
         Events{mode_changed(0, VimoTimerModeSimple)} + started(0, VimoTimerStateWork, 300) + countdown(0, 300, 2) +
             Events{tick(8500, 3, 297)},
         start_simple + Lines{"I Paused", "I Resumed"}, VimoTimerStateWork, 0},
        {"ToggleWhileWaitingIgnored", interval(5, 5, 3, false), {start(), wait(301500), toggle(), wait(5000)},
         Events{mode_changed(0, VimoTimerModeInterval)} + started(0, VimoTimerStateWork, 300) + countdown(0, 300) +
             Events{interval_ended(301000, false)},
         start_from_idle + Lines{"I Current state: Work", "D Interval ended: Rest"}, VimoTimerStateRest, 1},
        {"ToggleAfterTheRunIgnored", simple(5), {start(), wait(301500), toggle(), wait(3000)},
         Events{mode_changed(0, VimoTimerModeSimple)} + started(0, VimoTimerStateWork, 300) + countdown(0, 300) +
             Events{interval_ended(301000, false)},
         start_simple + Lines{"I Current state: Work", "D Interval ended: Idle"}, VimoTimerStateIdle, 0},
        {"ToggleOnAFreshEngineIgnored", vimo_timer_config_default, {toggle(), skip(), add(5), wait(3000)}, {}, {},
         VimoTimerStateIdle, 0},
        {"AutostartRunsTheWholeSession", interval(5, 5, 3, true), {start(), wait(5 * 301000 + 2000)}, session,
         session_lines, VimoTimerStateIdle, 3},
    };
}

// The engine's lines of a captured log, as "<level letter> <text>".
Lines engine_lines(const std::string& log) {
    // Matches a time, a colour code, the level letter in brackets, the VimoTimer tag, a colour
    // reset and the text up to the line end. Lines with another tag do not match and are passed
    // over. Groups 2 and 3 are the level and the text; the time in group 1 is not used.
    static const std::regex line(R"((\d+) \x1b\[[0-9;]*m\[([A-Z])\]\[VimoTimer\] \x1b\[0m([^\r\n]*)\r\n)");
    Lines out;
    // The default-constructed iterator stands for "no more matches" and ends the loop.
    for(std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        out.push_back((*it)[2].str() + " " + (*it)[3].str());
    }
    return out;
}

// Turns the engine's callbacks into Events. The callback is a static function that finds its
// recorder through the context pointer, so the recorder has to outlive the timer's use of it.
struct Recorder {
    uint32_t origin = 0;
    Events events;

    static void on_event(const VimoTimerEvent* event, void* context) {
        Recorder* self = static_cast<Recorder*>(context);
        // The tick count is stored as milliseconds without conversion, so the expected times count
        // on a tick of one millisecond. The two zeros matter as well: they match what the helpers
        // above put in unused fields.
        Event e{tavo_get_tick() - self->origin, event->type, 0, 0};
        switch(event->type) {
        case VimoTimerEventTypeTick:
            e.a = event->time.elapsed_s;
            e.b = event->time.remain_s;
            break;
        case VimoTimerEventTypeModeChanged:
            e.a = event->mode;
            break;
        case VimoTimerEventTypeStateChanged:
            e.a = event->state;
            break;
        case VimoTimerEventTypeIntervalEnded:
            e.a = event->is_force_ended;
            break;
        }
        self->events.push_back(e);
    }
};

// Runs on the test thread, and only Wait moves simulated time on. That is why several requests in
// a row are expected to report at the same millisecond, such as the three skips at 0.
void run_step(VimoTimer* timer, const Step& step) {
    switch(step.op) {
    case Op::Start:
        vimo_timer_start(timer);
        break;
    case Op::Stop:
        vimo_timer_stop(timer);
        break;
    case Op::Toggle:
        vimo_timer_toggle(timer);
        break;
    case Op::Skip:
        vimo_timer_skip(timer);
        break;
    case Op::Add:
        vimo_timer_add_time(timer, step.arg);
        break;
    case Op::Wait:
        tavo_delay_tick(tavo_ms_to_ticks(uint32_t(step.arg)));  // exactly: tavo_delay_ms adds a tick
        break;
    }
}

class VimoTimerEngine : public testing::TestWithParam<EngineCase> {};

TEST_P(VimoTimerEngine, EventsLinesAndState) {
    const EngineCase& c = GetParam();
    tavotest::run([&] {
        // The expected lines include those of level D, which a higher log level would leave out.
        tavo_log_set_level(TavoLogLevelDebug);
        VimoTimer* timer = vimo_timer_alloc();
        Recorder recorder;
        // Configuration and callback are in place before the capture opens and the first step
        // runs, so set-up adds nothing to the compared log and the start is not missed.
        vimo_timer_set_config(timer, &c.config);
        vimo_timer_set_callback(timer, Recorder::on_event, &recorder);
        std::string log;
        {
            // Lives only in this block. Its text is copied out before the block ends, and whatever
            // freeing the timer may log is left out of the comparison.
            tavotest::LogCapture capture;
            // Taken right before the first step, so that a start with no wait before it reports at
            // 0.
            recorder.origin = tavo_get_tick();
            for(const Step& step : c.steps) run_step(timer, step);
            EXPECT_EQ(vimo_timer_get_state(timer), c.state);
            VimoTimerCycles cycles;
            vimo_timer_get_cycles(timer, &cycles);
            EXPECT_EQ(cycles.done_count, c.cycles_done);
            // The total is the configured count in every mode, even in Simple, where no cycles are
            // counted as done. This works because the cases use counts that set_config keeps
            // unchanged.
            EXPECT_EQ(cycles.total_count, c.config.cycle_count);
            log = capture.text;
        }
        vimo_timer_free(timer);
        // Compared after the timer is freed, so an event sent while freeing it would show up as an
        // extra one.
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(engine_lines(log), c.lines);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, VimoTimerEngine, testing::ValuesIn(engine_cases()),
                         [](const testing::TestParamInfo<EngineCase>& info) { return info.param.name; });

// What set_config keeps: the set-up screens' ranges and grids, whatever the caller gave.
TEST(VimoTimerConfigTest, TheEngineKeepsValuesInRange) {
    // The first four values are given to the engine, the second four are what it must hold
    // afterwards.
    struct ClampCase {
        uint32_t time, work, rest, cycles;
        uint32_t kept_time, kept_work, kept_rest, kept_cycles;
    };
    // Minutes go to the nearest multiple of five: 7 becomes 5, 8 becomes 10, 12 becomes 10. Time
    // is held to 5 to 1440, work and rest to 5 to 480, cycles to 2 to 35 with no grid. The huge
    // values show why the limit has to come before the rounding: adding 2 to UINT32_MAX wraps to
    // 1, which would end up at the bottom of the range.
    const ClampCase cases[] = {
        {20, 20, 5, 3, 20, 20, 5, 3},
        {0, 0, 0, 0, 5, 5, 5, 2},
        {1440, 480, 480, 35, 1440, 480, 480, 35},
        {1441, 481, 4000000000u, 36, 1440, 480, 480, 35},
        {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, 1440, 480, 480, 35},
        {7, 8, 12, 1, 5, 10, 10, 2},
        {1438, 478, 6, 34, 1440, 480, 5, 34},
    };
    tavotest::run([&] {
        // One timer serves all the rows; each row sets all four numbers, so nothing carries over
        // from the row before.
        VimoTimer* timer = vimo_timer_alloc();
        for(const ClampCase& c : cases) {
            VimoTimerConfig config = vimo_timer_config_default;
            config.time_mn = c.time;
            config.work_time_mn = c.work;
            config.rest_time_mn = c.rest;
            config.cycle_count = c.cycles;
            vimo_timer_set_config(timer, &config);
            // Zeroed first, and no expected number is 0, so a number that get_config left
            // unwritten would fail the check.
            VimoTimerConfig kept{};
            vimo_timer_get_config(timer, &kept);
            EXPECT_EQ(kept.time_mn, c.kept_time) << c.time;
            EXPECT_EQ(kept.work_time_mn, c.kept_work) << c.work;
            EXPECT_EQ(kept.rest_time_mn, c.kept_rest) << c.rest;
            EXPECT_EQ(kept.cycle_count, c.kept_cycles) << c.cycles;
            EXPECT_EQ(kept.mode, config.mode);
        }
        vimo_timer_free(timer);
    });
}

// The engine starts from the defaults: Interval, 20/20/5 minutes, 3 cycles, autostart and demo off.
TEST(VimoTimerConfigTest, AFreshEngineHoldsTheDefaults) {
    tavotest::run([] {
        VimoTimer* timer = vimo_timer_alloc();
        VimoTimerConfig config{};
        vimo_timer_get_config(timer, &config);
        // The timer can go before the checks because config is the test's own struct, filled by
        // the call above.
        vimo_timer_free(timer);
        EXPECT_EQ(config.mode, VimoTimerModeInterval);
        EXPECT_EQ(config.time_mn, 20u);
        EXPECT_EQ(config.work_time_mn, 20u);
        EXPECT_EQ(config.rest_time_mn, 5u);
        EXPECT_EQ(config.cycle_count, 3u);
        EXPECT_FALSE(config.enable_autostart);
        EXPECT_FALSE(config.enable_demo_mode);
    });
}

} // namespace
