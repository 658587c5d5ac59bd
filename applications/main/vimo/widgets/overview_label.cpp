/*
 * Builds two columns of equal share, each a title above a length of time, and lights each up once
 * when the widget is created. Each animation holds the address of a column inside the object, so
 * the constructor fills in the labels before starting it and the destructor removes it. Setting
 * the intervals changes only the lower texts and leaves colours and animations alone.
 */
#include "overview_label.h"

#include "flex_layout.h"
#include "label.h"
#include "module_class.h"

namespace {

struct OverviewLabelColumn {
    Label* top_label;
    Label* bottom_label;
};

}  // namespace

struct OverviewLabel {
    Widget base;
    OverviewLabelColumn columns[OverviewLabelColumnIdxCount];
};

namespace {

struct ColumnLook {
    const char* title;
    uint32_t title_color;  // lit; both fade to grey
    uint32_t delay_ms;
};

constexpr ColumnLook looks[OverviewLabelColumnIdxCount] = {
    {"WORK", 0xFF0000, 0},
    {"REST", 0x13F562, 1000},
};
constexpr uint32_t grey = 0x3F444D;

void column_light(lv_anim_t* a, int32_t value) {
    const OverviewLabelColumn* column = static_cast<const OverviewLabelColumn*>(a->var);
    const ColumnLook* look = static_cast<const ColumnLook*>(lv_anim_get_user_data(a));
    // Mix 0 gives grey and 255 the lit colour: the title's own, and white for the length.
    const uint8_t mix = uint8_t(value);
    lv_obj_set_style_text_color(module_obj(column->top_label),
                                lv_color_mix(lv_color_hex(look->title_color), lv_color_hex(grey), mix), LV_PART_MAIN);
    lv_obj_set_style_text_color(module_obj(column->bottom_label),
                                lv_color_mix(lv_color_white(), lv_color_hex(grey), mix), LV_PART_MAIN);
}

// After its delay a run takes 1250 ms: 250 up, 750 lit, 250 back to grey, with no repeat. WORK
// starts to fade at 1000 ms, just when the REST delay ends, so one goes down while the other comes
// up. LVGL applies the start value at once, so REST is grey while it waits.
void start_light(OverviewLabelColumn* column, const ColumnLook* look) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, column);
    lv_anim_set_custom_exec_cb(&a, column_light);
    // LVGL keeps the bare pointer, which stays valid because the looks table has static storage;
    // the cast only drops const for the void* parameter.
    lv_anim_set_user_data(&a, const_cast<ColumnLook*>(look));
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_delay(&a, look->delay_ms);
    lv_anim_set_duration(&a, 250);
    lv_anim_set_playback_delay(&a, 750);
    lv_anim_set_playback_duration(&a, 250);
    lv_anim_start(&a);
}

// A label in a content-sized column keeps its own width.
Label* column_label(FlexLayout* column, const lv_font_t* font) {
    Label* label = label_alloc(flex_layout_get_base(column));
    lv_obj_set_width(module_obj(label), LV_SIZE_CONTENT);
    lv_obj_set_style_text_font(module_obj(label), font, LV_PART_MAIN);
    return label;
}

void overview_label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    OverviewLabel* label = reinterpret_cast<OverviewLabel*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    for(uint32_t i = 0; i < OverviewLabelColumnIdxCount; i++) {
        FlexLayout* layout = flex_layout_alloc(&label->base, FlexLayoutTypeColumn);
        lv_obj_t* layout_obj = module_obj(layout);
        lv_obj_set_size(layout_obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        flex_layout_set_spacing(layout, 1);
        lv_obj_set_flex_grow(layout_obj, 1);
        lv_obj_set_style_translate_y(layout_obj, 1, LV_PART_MAIN);
        // A reference into the object, not a copy: the animation keeps this address.
        OverviewLabelColumn& column = label->columns[i];
        column.top_label = column_label(layout, lv_theme_get_font_small(obj));
        label_set_text(column.top_label, looks[i].title);
        column.bottom_label = column_label(layout, lv_theme_get_font_large(obj));
        start_light(&column, &looks[i]);
    }
}

void overview_label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // The animations are keyed by column address, not by an LVGL object, so deleting the objects
    // would not end them and column_light would go on to use freed labels.
    for(OverviewLabelColumn& column : reinterpret_cast<OverviewLabel*>(obj)->columns) lv_anim_delete(&column, nullptr);
}

const lv_obj_class_t overview_label_class =
    module_class("widget-overview-label", sizeof(OverviewLabel), LV_PCT(100), LV_PCT(100),
                 overview_label_constructor, overview_label_destructor);

void show_minutes(Label* label, uint32_t minutes) {
    const unsigned long hours = minutes / 60ul;
    // Tested first so that 0 reads "0m" and not "0h"; 65 minutes reach the last branch and read
    // "1:05".
    if(minutes < 60)
        label_set_text_fmt(label, "%lum", (unsigned long)minutes);
    else if(minutes % 60 == 0)
        label_set_text_fmt(label, "%luh", hours);
    else
        label_set_text_fmt(label, "%lu:%02lu", hours, (unsigned long)(minutes % 60));
}

}  // namespace

OverviewLabel* overview_label_alloc(Widget* parent) {
    return module_create<OverviewLabel>(&overview_label_class, parent);
}

void overview_label_free(OverviewLabel* label) {
    lv_obj_delete(module_obj(label));
}

void overview_label_set_intervals(OverviewLabel* label, uint32_t work_time_mn, uint32_t rest_time_mn) {
    tavo_check(label);
    show_minutes(label->columns[OverviewLabelColumnIdxWork].bottom_label, work_time_mn);
    show_minutes(label->columns[OverviewLabelColumnIdxRest].bottom_label, rest_time_mn);
}
