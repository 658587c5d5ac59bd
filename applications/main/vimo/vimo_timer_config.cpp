// The engine's configuration: its defaults, the mode names and the ranges every stored value
// is brought into, so that no screen or countdown ever meets 0 cycles, 0 minutes or a value
// off the set-up screens' grid. Plain code, shared with the settings file's parser.
#include "vimo_timer.h"

namespace {

const char* const vimo_timer_mode_names[VimoTimerModeMax] = {"Off", "Simple", "Interval"};

struct VimoTimerRange {
    uint32_t min;
    uint32_t max;
    uint32_t step;
};

constexpr VimoTimerRange vimo_timer_time_range = {VIMO_TIMER_TIME_MN_MIN, VIMO_TIMER_TIME_MN_MAX,
                                                  VIMO_TIMER_MINUTES_STEP};
constexpr VimoTimerRange vimo_timer_interval_range = {VIMO_TIMER_INTERVAL_MN_MIN, VIMO_TIMER_INTERVAL_MN_MAX,
                                                      VIMO_TIMER_MINUTES_STEP};
constexpr VimoTimerRange vimo_timer_cycle_range = {VIMO_TIMER_CYCLE_COUNT_MIN, VIMO_TIMER_CYCLE_COUNT_MAX, 1};

static_assert((VIMO_TIMER_TIME_MN_MAX - VIMO_TIMER_TIME_MN_MIN) % VIMO_TIMER_MINUTES_STEP == 0);
static_assert((VIMO_TIMER_INTERVAL_MN_MAX - VIMO_TIMER_INTERVAL_MN_MIN) % VIMO_TIMER_MINUTES_STEP == 0);

// The nearest value of the range's grid; the bit when that is not the value given.
uint32_t vimo_timer_clamp_field(uint32_t* value, const VimoTimerRange& range, uint32_t field) {
    uint32_t clamped = *value;
    if(clamped < range.min) clamped = range.min;
    if(clamped > range.max) clamped = range.max;
    const uint32_t off_grid = (clamped - range.min) % range.step;
    clamped = off_grid * 2 < range.step ? clamped - off_grid : clamped + (range.step - off_grid);
    if(clamped == *value) return 0;
    *value = clamped;
    return field;
}

} // namespace

const VimoTimerConfig vimo_timer_config_default = {
    .mode = VimoTimerModeInterval,
    .time_mn = 20,
    .work_time_mn = 20,
    .rest_time_mn = 5,
    .cycle_count = 3,
    .enable_intervals = true,
    .enable_autostart = false,
    .enable_demo_mode = false,
};

uint32_t vimo_timer_config_clamp(VimoTimerConfig* config) {
    return vimo_timer_clamp_field(&config->time_mn, vimo_timer_time_range, VimoTimerConfigFieldTime) |
           vimo_timer_clamp_field(&config->work_time_mn, vimo_timer_interval_range, VimoTimerConfigFieldWorkTime) |
           vimo_timer_clamp_field(&config->rest_time_mn, vimo_timer_interval_range, VimoTimerConfigFieldRestTime) |
           vimo_timer_clamp_field(&config->cycle_count, vimo_timer_cycle_range, VimoTimerConfigFieldCycleCount);
}

const char* const* vimo_timer_get_mode_names(void) {
    return vimo_timer_mode_names;
}
