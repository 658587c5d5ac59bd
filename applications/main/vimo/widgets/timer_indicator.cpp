/*
 * Shows one of several looping animations, chosen by state, and plays a one-shot transition when
 * the big work label gives way to the simple one. The file paths sit in one array, states first
 * and transitions behind them, and load() hands one of them to the AnimImage the widget is derived
 * from. A transition runs next to an LVGL animation of the width, and when that ends the loop of
 * the current state takes over. The paths have to be set before the first state, because load()
 * passes on whatever is stored.
 */
#include "timer_indicator.h"

#include "anim_image_i.h"
#include "module_class.h"
#include "tavo_string.h"
#include "module_class.h"

namespace {

// The state files, then the transition files.
constexpr uint32_t source_count = uint32_t(TimerIndicatorStateCount) + uint32_t(TimerIndicatorTransitionCount);

// The transition files start right behind the 4 state files, so transition 0 has index 4, the last
// of the 5 slots.
uint32_t transition_source(TimerIndicatorTransition transition) {
    return uint32_t(TimerIndicatorStateCount) + uint32_t(transition);
}

}  // namespace

struct TimerIndicator {
    AnimImage base;
    TavoString* sources[source_count];
    TimerIndicatorState state;
};

// Indexed by transition. This one narrows the label from 70 to 40 pixels in 666 ms.
const TimerTransitionPreset timer_indicator_transition_presets[TimerIndicatorTransitionCount] = {
    {70, 40, 666},  // OffToSimple
};

namespace {

// One past the last real state. The constructor stores it so that the first state set cannot look
// like a change from WorkBig and start a transition.
constexpr uint32_t state_none = TimerIndicatorStateCount;

void timer_indicator_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    TimerIndicator* indicator = reinterpret_cast<TimerIndicator*>(obj);
    for(TavoString*& source : indicator->sources) source = tavo_string_alloc();
    indicator->state = TimerIndicatorState(state_none);
}

void timer_indicator_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    for(TavoString* source : reinterpret_cast<TimerIndicator*>(obj)->sources) tavo_string_free(source);
}

const lv_obj_class_t timer_indicator_class =
    derived_module_class(&anim_image_class, "widget-timer-indicator", sizeof(TimerIndicator), LV_SIZE_CONTENT,
                      LV_SIZE_CONTENT, timer_indicator_constructor, timer_indicator_destructor);

void load(TimerIndicator* indicator, uint32_t source, bool loop) {
    anim_image_set_source(&indicator->base, tavo_string_get_cstr(indicator->sources[source]));
    anim_image_set_loop(&indicator->base, loop);
}

// The animation passes the indicator itself as obj; the cast holds because the lv_obj_t lies at
// the very start of it.
void width_exec(void* obj, int32_t width) {
    lv_obj_set_width(static_cast<lv_obj_t*>(obj), width);
}

// Reads the state at the end of the animation, so the state set last is the one loaded. The width
// then returns to the content's own, as the animation left it at a fixed value.
void transition_completed(lv_anim_t* a) {
    TimerIndicator* indicator = static_cast<TimerIndicator*>(a->var);
    load(indicator, indicator->state, true);
    lv_obj_set_width(module_obj(&indicator->base.base), LV_SIZE_CONTENT);
}

void run_transition(TimerIndicator* indicator, TimerIndicatorTransition transition) {
    const TimerTransitionPreset& preset = timer_indicator_transition_presets[transition];
    load(indicator, transition_source(transition), false);
    // A local is enough here, since lv_anim_start copies the descriptor.
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, indicator);
    lv_anim_set_exec_cb(&a, width_exec);
    lv_anim_set_values(&a, preset.start_width, preset.end_width);
    lv_anim_set_duration(&a, preset.duration_ms);
    lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
    // The control points are in 1024ths: about (0.3, 0) and (0.3, 1), a curve that starts gently,
    // moves fast early and settles slowly.
    lv_anim_set_bezier3_param(&a, 307, 0, 307, 1024);
    lv_anim_set_completed_cb(&a, transition_completed);
    lv_anim_start(&a);
}

}  // namespace

TimerIndicator* timer_indicator_alloc(Widget* parent) {
    return module_create<TimerIndicator>(&timer_indicator_class, parent);
}

AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator) {
    tavo_check(indicator);
    return &indicator->base;
}

void timer_indicator_set_anim_sources(TimerIndicator* indicator, const TimerIndicatorAnimSources* sources) {
    tavo_check(indicator && sources);
    for(uint32_t i = 0; i < TimerIndicatorStateCount; i++) {
        tavo_check(sources->states[i]);
        tavo_string_set_str(indicator->sources[i], sources->states[i]);
    }
    tavo_check(sources->transitions[TimerIndicatorTransitionOffToSimple]);
    tavo_string_set_str(indicator->sources[transition_source(TimerIndicatorTransitionOffToSimple)],
                        sources->transitions[TimerIndicatorTransitionOffToSimple]);
}

// The old state is compared before it is overwritten, as only WorkBig to Work has a transition;
// WorkBig to Rest, for example, switches at once. Setting the same state again loads its source
// again.
void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state) {
    tavo_check(indicator && state < TimerIndicatorStateCount);
    const bool narrows = indicator->state == TimerIndicatorStateWorkBig && state == TimerIndicatorStateWork;
    indicator->state = state;
    if(narrows)
        run_transition(indicator, TimerIndicatorTransitionOffToSimple);
    else
        load(indicator, state, true);
}
