// Timers and animations on a virtual tick.
#include <cmath>

#include "lvgl_test.h"

using lvtest::advance;
using lvtest::tick;

namespace {

// Checks when LVGL timers and animations run and which values they deliver, on a tick that the
// tests move with advance(). The callbacks are plain function pointers without captures, so they
// record into vectors and counters at namespace scope. Each test clears what it uses, starts a
// timer or animation, advances the tick and then compares the recording with expected times and
// values. Easing curves are compared with a separate floating-point solver.
class TimerAnim : public lvtest::Lvgl {};

std::vector<uint32_t> runs;

TEST_F(TimerAnim, PeriodRepeatPauseResume) {
    runs.clear();
    // Expected times are relative to this, so the tick need not start at zero.
    uint32_t t0 = tick;
    lv_timer_t* t = lv_timer_create([](lv_timer_t*) { runs.push_back(tick); }, 100, nullptr);
    lv_timer_set_repeat_count(t, 4);
    // Runs at +100 and +200, then pauses halfway through the third period.
    advance(250);
    lv_timer_pause(t);
    advance(200);
    lv_timer_resume(t);  // overdue: runs at the next handler call
    advance(1);
    // The new period counts from the last run at +451, so the fourth run falls at +461.
    lv_timer_set_period(t, 10);
    advance(100);
    EXPECT_EQ(runs, (std::vector<uint32_t>{t0 + 100, t0 + 200, t0 + 451, t0 + 461}));
    // The fourth run used up the count and deleted the timer: nothing more runs.
    advance(100);
    EXPECT_EQ(runs.size(), 4u);
}

TEST_F(TimerAnim, ReadyAndInfiniteRepeat) {
    runs.clear();
    lv_timer_t* t = lv_timer_create([](lv_timer_t*) { runs.push_back(tick); }, 1000, nullptr);
    lv_timer_set_repeat_count(t, -1);
    // Makes the timer due at the next handler call instead of after 1000 ms.
    lv_timer_ready(t);
    advance(1);
    // After the run at +1 the next ones fall at +1001, +2001 and +3001, which makes four.
    advance(3000);
    EXPECT_EQ(runs.size(), 4u);
    // A timer with endless repeats never deletes itself.
    lv_timer_delete(t);
}

struct Sample {
    uint32_t t;
    int32_t v;
};
std::vector<Sample> samples;
int started, completed;
// Set just before lv_anim_start, so sample times count from the start.
uint32_t anim_t0;

// Independent reference of a cubic Bézier ease from (0,0) to (1,1), y at x.
double bezier_ref(double x, double x1, double y1, double x2, double y2) {
    // With end points (0,0) and (1,1) only the two control point terms and the cube of t remain.
    auto bx = [&](double t) { return 3 * (1 - t) * (1 - t) * t * x1 + 3 * (1 - t) * t * t * x2 + t * t * t; };
    auto dbx = [&](double t) {
        return 3 * (1 - t) * (1 - t) * x1 + 6 * (1 - t) * t * (x2 - x1) + 3 * t * t * (1 - x2);
    };
    // Newton's method looks for the t whose bx(t) equals x, since the curve gives both x and y in
    // terms of t.
    double t = x;
    for(int i = 0; i < 50; i++) {
        double d = dbx(t);
        // A nearly flat slope would make the division blow up, so the current t is kept.
        if(std::fabs(d) < 1e-9) break;
        t = std::clamp(t - (bx(t) - x) / d, 0.0, 1.0);
    }
    return 3 * (1 - t) * (1 - t) * t * y1 + 3 * (1 - t) * t * t * y2 + t * t * t;
}

TEST_F(TimerAnim, PathValuesAtGivenTimes) {
    struct Case {
        const char* name;
        lv_anim_path_cb_t path;
        double x1, y1, x2, y2;  // control points of the reference, in 0..1 (linear: none)
    };
    const Case cases[] = {
        {"linear", lv_anim_path_linear, -1, 0, 0, 0},
        {"ease_in", lv_anim_path_ease_in, 0.42, 0, 1, 1},
        {"ease_out", lv_anim_path_ease_out, 0, 0, 0.58, 1},
        {"ease_in_out", lv_anim_path_ease_in_out, 0.42, 0, 0.58, 1},
        {"bezier3", lv_anim_path_custom_bezier3, 0.3, 0, 0.3, 1},
        {"bezier3 overshoot", lv_anim_path_custom_bezier3, 0.6, 0, 0.3, 3},
    };
    for(const Case& c : cases) {
        samples.clear();
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, &samples);
        lv_anim_set_custom_exec_cb(&a, [](lv_anim_t*, int32_t v) { samples.push_back({tick - anim_t0, v}); });
        lv_anim_set_values(&a, 0, 1000);
        lv_anim_set_duration(&a, 640);
        lv_anim_set_path_cb(&a, c.path);
        // LVGL takes these in units of 1/1024: 0.42 becomes 430, and a y of 3 becomes 3072, which
        // pushes the curve past its end value.
        lv_anim_set_bezier3_param(&a, int16_t(c.x1 * 1024), int16_t(c.y1 * 1024), int16_t(c.x2 * 1024),
                                  int16_t(c.y2 * 1024));
        anim_t0 = tick;
        lv_anim_start(&a);
        advance(700);
        ASSERT_GE(samples.size(), 3u) << c.name;
        EXPECT_EQ(samples.front().t, 0u) << c.name << ": start value applied at once";
        EXPECT_EQ(samples.front().v, 0) << c.name;
        EXPECT_EQ(samples.back().v, 1000) << c.name;
        for(const Sample& s : samples) {
            // The last sample can come after 640 ms and is held at x = 1. At 320 ms x is 0.5, and
            // ease_in_out expects 500.
            double x = std::min(1.0, s.t / 640.0);
            double y = c.x1 < 0 ? x : bezier_ref(x, c.x1, c.y1, c.x2, c.y2);
            EXPECT_NEAR(s.v, 1000 * y, 6.0) << c.name << " at " << s.t << " ms";
        }
        // A leftover animation would keep writing to samples during the next case.
        EXPECT_EQ(lv_anim_count_running(), 0) << c.name;
    }
}

TEST_F(TimerAnim, DelayPlaybackRepeatAndCallbacks) {
    samples.clear();
    started = completed = 0;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &samples);
    lv_anim_set_custom_exec_cb(&a, [](lv_anim_t*, int32_t v) { samples.push_back({tick - anim_t0, v}); });
    lv_anim_set_values(&a, 0, 160);
    lv_anim_set_duration(&a, 160);
    lv_anim_set_delay(&a, 48);
    lv_anim_set_playback_duration(&a, 80);
    lv_anim_set_playback_delay(&a, 32);
    lv_anim_set_repeat_count(&a, 2);
    lv_anim_set_early_apply(&a, false);
    lv_anim_set_start_cb(&a, [](lv_anim_t*) { started++; });
    lv_anim_set_completed_cb(&a, [](lv_anim_t*) { completed++; });
    anim_t0 = tick;
    lv_anim_start(&a);
    advance(47);
    EXPECT_TRUE(samples.empty());  // no early apply: nothing during the delay
    EXPECT_EQ(started, 0);
    // The whole run takes 48 + 2 * (160 + 32 + 80) = 592 ms plus rounding to timer steps, well
    // within this.
    advance(2000);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(completed, 1);
    // Up to 160, down to 0 (at twice the speed), twice; the start is never applied early.
    ASSERT_FALSE(samples.empty());
    EXPECT_GE(samples.front().t, 48u);
    int turns = 0, peaks = 0;
    for(size_t i = 1; i < samples.size(); i++) {
        int32_t prev = samples[i - 1].v, v = samples[i].v;
        // Each peak must be sampled once, so 160 must not be written again during the playback
        // delay.
        peaks += v == 160;
        // Counts arrivals at 0 from another value, so the opening 0 and a repeated 0 do not count.
        turns += v == 0 && prev != 0;
        if(prev == 160) {
            EXPECT_GE(samples[i].t - samples[i - 1].t, 32u) << "playback delay";
        }
    }
    EXPECT_EQ(peaks, 2);
    EXPECT_EQ(turns, 2);
    EXPECT_EQ(samples.back().v, 0);
}

}  // namespace
