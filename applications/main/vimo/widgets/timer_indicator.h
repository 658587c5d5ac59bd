/* The animated WORK / REST label of the front display, in a simple and a big form; from the big
 * WORK to the simple one it narrows through a transition animation. */
#pragma once

#include "image.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerIndicator TimerIndicator;

typedef enum {
    TimerIndicatorStateWork = 0,
    TimerIndicatorStateRest = 1,
    TimerIndicatorStateWorkBig = 2,
    TimerIndicatorStateRestBig = 3,
    TimerIndicatorStateCount = 4,
} TimerIndicatorState;

typedef enum {
    TimerIndicatorTransitionOffToSimple = 0,
    TimerIndicatorTransitionCount = 1,
} TimerIndicatorTransition;

typedef struct {
    const char* states[TimerIndicatorStateCount];
    const char* transitions[TimerIndicatorTransitionCount];
} TimerIndicatorAnimSources;

typedef struct {
    int32_t start_width;
    int32_t end_width;
    uint32_t duration_ms;
} TimerTransitionPreset;

extern const TimerTransitionPreset timer_indicator_transition_presets[TimerIndicatorTransitionCount];

TimerIndicator* timer_indicator_alloc(Widget* parent);
AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator);
/* Copies the paths. */
void timer_indicator_set_anim_sources(TimerIndicator* indicator, const TimerIndicatorAnimSources* sources);
void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state);

#ifdef __cplusplus
}
#endif
