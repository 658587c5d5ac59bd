/*
 * Writes a time in seconds into a row of two labels, a main one and a small one for the seconds,
 * above a fixed caption. The constructor builds the labels once, and timer_label_set_time then
 * picks text, font and visibility from the size of the value. A value of zero also starts an LVGL
 * animation on the opacity of the whole widget.
 */
#include "timer_label.h"

#include "flex_layout.h"
#include "label.h"
#include "lvgl_fonts.h"
#include "module_class.h"

struct TimerLabel {
    Widget base;
    FlexLayout* top_layout;
    Label* main_label;
    Label* seconds_label;
    Label* bottom_label;
};

namespace {

constexpr uint32_t hour_s = 3600;
constexpr uint32_t condensed_from_s = 36000;  // three digits of hours only fit condensed

void set_white(Label* label) {
    lv_obj_set_style_text_color(module_obj(label), lv_color_white(), LV_PART_MAIN);
}

// A row child of a flex layout fills its height; these labels keep their own.
Label* row_label(FlexLayout* row) {
    Label* label = label_alloc(flex_layout_get_base(row));
    lv_obj_set_height(module_obj(label), LV_SIZE_CONTENT);
    set_white(label);
    return label;
}

// The main label gets no font here: timer_label_set_time chooses it on every call.
void timer_label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    TimerLabel* label = reinterpret_cast<TimerLabel*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    label->top_layout = flex_layout_alloc(&label->base, FlexLayoutTypeRow);
    lv_obj_set_size(module_obj(label->top_layout), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    flex_layout_set_spacing(label->top_layout, 1);
    label->main_label = row_label(label->top_layout);
    label->seconds_label = row_label(label->top_layout);
    lv_obj_set_style_text_font(module_obj(label->seconds_label), &lv_font_ark_numerals_small_10, LV_PART_MAIN);
    label->bottom_label = label_alloc(&label->base);
    label_set_text(label->bottom_label, "LEFT");
}

void opacity_exec(void* obj, int32_t value) {
    lv_obj_set_style_opa(static_cast<lv_obj_t*>(obj), lv_opa_t(value), LV_PART_MAIN);
}

// The fade starts after 500 ms and takes 166 ms out and 166 ms back, three times, so it ends after
// 500 + 3 * 332 = 1496 ms. As each round finishes with the way back, the widget is left opaque.
// The animation sits on the outer object, whose opacity covers its children too.
void start_blink(TimerLabel* label) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, module_obj(label));
    lv_anim_set_exec_cb(&a, opacity_exec);
    lv_anim_set_values(&a, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_delay(&a, 500);
    lv_anim_set_duration(&a, 166);
    lv_anim_set_playback_duration(&a, 166);
    lv_anim_set_repeat_count(&a, 3);
    lv_anim_start(&a);
}

// Needs no destructor, since the struct holds only child widgets, and LVGL deletes those with
// their parent.
const lv_obj_class_t timer_label_class = module_class("widget-timer-label", sizeof(TimerLabel), LV_SIZE_CONTENT,
                                                      LV_SIZE_CONTENT, timer_label_constructor);

}  // namespace

TimerLabel* timer_label_alloc(Widget* parent) {
    return module_create<TimerLabel>(&timer_label_class, parent);
}

Widget* timer_label_get_base(TimerLabel* label) {
    tavo_check(label);
    return &label->base;
}

// Examples: 125 gives "02:05" with the seconds label hidden, and 3725 gives "1:02" with a small
// "05".
void timer_label_set_time(TimerLabel* label, uint32_t time_s) {
    tavo_check(label);
    const unsigned long hours = time_s / hour_s;
    const unsigned long minutes = time_s / 60 % 60;
    const unsigned long seconds = time_s % 60;
    lv_obj_t* main = module_obj(label->main_label);
    if(time_s < hour_s) {
        label_set_text_fmt(label->main_label, "%02lu:%02lu", time_s / 60ul, seconds);
        lv_obj_set_style_text_font(main, &lv_font_ark_numerals_regular_10, LV_PART_MAIN);
        widget_set_visible(label_get_base(label->seconds_label), false);
    } else {
        label_set_text_fmt(label->main_label, "%lu:%02lu", hours, minutes);
        // At 36000 / 3600 = 10 hours the hours take a second digit: 35999 still shows "9:59" in
        // the regular font, 36000 shows "10:00" in the condensed one.
        lv_obj_set_style_text_font(
            main, time_s < condensed_from_s ? &lv_font_ark_numerals_regular_10 : &lv_font_ark_numerals_condensed_10,
            LV_PART_MAIN);
        label_set_text_fmt(label->seconds_label, "%02lu", seconds);
        widget_set_visible(label_get_base(label->seconds_label), true);
    }
    // Runs on each call with 0, so a caller that repeats it starts the blink again.
    if(time_s == 0) start_blink(label);
}
