/* The work/rest timer engine: a thread of its own that counts intervals down in whole seconds
 * and reports ticks, mode and state changes and interval ends through one callback, which runs
 * on the engine's thread. Every request is synchronous. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    VimoTimerModeInfinite = 0, /* open-ended: the state is Work but no time is counted */
    VimoTimerModeSimple = 1,   /* one countdown of time_mn minutes */
    VimoTimerModeInterval = 2, /* Work and Rest alternate for cycle_count Work intervals */
    VimoTimerModeMax = 3,
} VimoTimerMode;

typedef enum : uint8_t {
    VimoTimerStateIdle = 0,
    VimoTimerStateWork = 1,
    VimoTimerStateRest = 2,
} VimoTimerState;

typedef struct {
    VimoTimerMode mode; /* applied at the next Start */
    uint32_t time_mn;
    uint32_t work_time_mn;
    uint32_t rest_time_mn;
    uint32_t cycle_count;
    bool enable_intervals; /* kept and copied, read by nothing */
    bool enable_autostart;
    bool enable_demo_mode;
} VimoTimerConfig;

extern const VimoTimerConfig vimo_timer_config_default;

/* The set-up screens' ranges: minutes on a grid of 5 counted from the minimum. */
#define VIMO_TIMER_TIME_MN_MIN 5u
#define VIMO_TIMER_TIME_MN_MAX 1440u
#define VIMO_TIMER_INTERVAL_MN_MIN 5u
#define VIMO_TIMER_INTERVAL_MN_MAX 480u
#define VIMO_TIMER_MINUTES_STEP 5u
#define VIMO_TIMER_CYCLE_COUNT_MIN 2u
#define VIMO_TIMER_CYCLE_COUNT_MAX 35u

/* Bits of the fields vimo_timer_config_clamp changed. */
typedef enum : uint32_t {
    VimoTimerConfigFieldTime = 1,
    VimoTimerConfigFieldWorkTime = 2,
    VimoTimerConfigFieldRestTime = 4,
    VimoTimerConfigFieldCycleCount = 8,
} VimoTimerConfigField;

/* Brings each number into its range and onto its grid (the nearest step); the bits of the
 * fields it changed. The mode is not looked at. */
uint32_t vimo_timer_config_clamp(VimoTimerConfig* config);

typedef struct {
    uint32_t elapsed_s;
    uint32_t remain_s;
} VimoTimerTime;

typedef struct {
    uint32_t done_count;
    uint32_t total_count;
} VimoTimerCycles;

typedef enum : uint8_t {
    VimoTimerEventTypeTick = 0,
    VimoTimerEventTypeModeChanged = 1,
    VimoTimerEventTypeStateChanged = 2,
    VimoTimerEventTypeIntervalEnded = 3,
} VimoTimerEventType;

typedef struct {
    VimoTimerEventType type;
    union {
        VimoTimerTime time;
        VimoTimerMode mode;
        VimoTimerState state;
        bool is_force_ended;
    };
} VimoTimerEvent;

/* Runs on the engine's thread, often while the application waits inside a request: it must
 * only record the event and post it on without waiting. */
typedef void (*VimoTimerCallback)(const VimoTimerEvent* event, void* context);

typedef struct VimoTimer VimoTimer;

/* Returns once the engine's queue takes requests. */
VimoTimer* vimo_timer_alloc(void);
void vimo_timer_free(VimoTimer* timer);

void vimo_timer_start(VimoTimer* timer);
void vimo_timer_stop(VimoTimer* timer);
/* Pauses or resumes a running interval; ignored while Idle or waiting for the next Start. */
void vimo_timer_toggle(VimoTimer* timer);
void vimo_timer_skip(VimoTimer* timer);
/* Signed minutes; 0 does nothing. */
void vimo_timer_add_time(VimoTimer* timer, int32_t time_mn);
void vimo_timer_get_config(VimoTimer* timer, VimoTimerConfig* config);
/* The engine keeps the record brought into range (vimo_timer_config_clamp); the mode must be
 * one of the three. */
void vimo_timer_set_config(VimoTimer* timer, const VimoTimerConfig* config);
VimoTimerState vimo_timer_get_state(VimoTimer* timer);
void vimo_timer_get_cycles(VimoTimer* timer, VimoTimerCycles* cycles);
/* A null callback silences the engine. */
void vimo_timer_set_callback(VimoTimer* timer, VimoTimerCallback callback, void* context);

/* "Off", "Simple", "Interval", index = mode. */
const char* const* vimo_timer_get_mode_names(void);

#ifdef __cplusplus
}
#endif
