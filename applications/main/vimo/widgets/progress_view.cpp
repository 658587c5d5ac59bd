/*
 * Shows finished cycles as a count and as a segmented track. The track is a row of four pieces,
 * from left to right the done bar, a one-pixel slider, the segment of the next cycle and a
 * remainder that takes the width left over. Setting the progress turns the counts into pixel
 * positions and stores them before it starts the growth animation, whose steps read them, the
 * first one at once. A separate blink runs on the next segment while cycles remain.
 */
#include "progress_view.h"

#include <algorithm>

#include "flex_layout.h"
#include "image.h"
#include "label.h"
#include "lvgl_fonts.h"
#include "module_class.h"

struct ProgressView {
    Widget base;
    Label* progress_label;
    lv_obj_t* done_bar;
    lv_obj_t* next_bar;
    lv_obj_t* slider;
    lv_obj_t* track;
    int32_t grow_start;  // of the running grow, in track pixels
    int32_t grow_end;
};

namespace {

constexpr uint32_t next_color = 0x6F6F6F;
constexpr uint32_t remainder_color = 0x333333;

lv_obj_t* plain(lv_obj_t* parent, int32_t width, int32_t height, uint32_t color) {
    lv_obj_t* obj = lv_obj_create(parent);
    // Drops the theme's padding, border and background; the opacity is set again below because an
    // unstyled background is transparent.
    lv_obj_remove_style_all(obj);
    lv_obj_set_size(obj, width, height);
    lv_obj_set_style_bg_color(obj, lv_color_hex(color), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    return obj;
}

Label* white_label(Widget* parent) {
    Label* label = label_alloc(parent);
    lv_obj_set_style_text_color(module_obj(label), lv_color_white(), LV_PART_MAIN);
    return label;
}

void build_header(ProgressView* view) {
    FlexLayout* row = flex_layout_alloc(&view->base, FlexLayoutTypeRow);
    lv_obj_set_size(module_obj(row), LV_PCT(100), LV_SIZE_CONTENT);
    flex_layout_set_spacing(row, 2);
    flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    Widget* base = flex_layout_get_base(row);
    Label* done = white_label(base);
    lv_obj_set_height(module_obj(done), LV_SIZE_CONTENT);
    label_set_text(done, "DONE");
    flex_layout_set_child_widget_grow(row, label_get_base(done), 1);
    Image* tick = image_alloc(base);
    lv_obj_set_height(module_obj(tick), LV_SIZE_CONTENT);
    image_set_source(tick, "/ext/apps_assets/vimo/images/tick_red_6x5.bin");
    view->progress_label = white_label(base);
    lv_obj_t* progress = module_obj(view->progress_label);
    lv_obj_set_height(progress, LV_SIZE_CONTENT);
    lv_obj_set_style_text_font(progress, &lv_font_somybmp_7, LV_PART_MAIN);
    lv_obj_set_style_margin_right(progress, -1, LV_PART_MAIN);
}

void build_track(ProgressView* view) {
    FlexLayout* row = flex_layout_alloc(&view->base, FlexLayoutTypeRow);
    lv_obj_set_size(module_obj(row), LV_PCT(100), 6);
    flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    view->track = module_obj(row);
    view->done_bar = plain(view->track, 0, 4, 0x910000);
    lv_obj_set_style_bg_grad_color(view->done_bar, lv_color_make(255, 32, 32), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(view->done_bar, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    view->slider = plain(view->track, 1, LV_PCT(100), 0xFF7778);
    view->next_bar = plain(view->track, 0, 4, next_color);
    lv_obj_t* remainder = plain(view->track, 0, 4, remainder_color);
    // No pointer is kept: flex growth resizes this piece whenever the others change.
    lv_obj_set_flex_grow(remainder, 1);
}

void progress_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    ProgressView* view = reinterpret_cast<ProgressView*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    widget_set_padding(&view->base, 2, 2, 1, 1);
    lv_obj_set_style_pad_row(obj, 1, LV_PART_MAIN);
    build_header(view);
    build_track(view);
}

const lv_obj_class_t progress_view_class = module_class("widget-progress-view", sizeof(ProgressView), LV_PCT(100),
                                                        LV_PCT(100), progress_view_constructor);

// The segment of the next cycle shrinks as the done bar grows into it.
void grow_exec(void* var, int32_t value) {
    ProgressView* view = static_cast<ProgressView*>(var);
    // The slider takes one pixel of the value, so the bar gets one less; values of 0 and below
    // give an empty bar.
    const int32_t done_width = std::max(value - 1, int32_t(0));
    lv_obj_set_width(view->done_bar, done_width);
    // With 1 of 4 done on a track of 68, start is 0 and end 17, so the two widths always add up to
    // 34: this one goes from 34 to 18 while the done bar goes from 0 to 16. At full progress there
    // is no next segment to size.
    if(view->grow_end < lv_obj_get_width(view->track))
        lv_obj_set_width(view->next_bar, 2 * view->grow_end - view->grow_start - done_width);
}

void start_grow(ProgressView* view, bool complete) {
    lv_anim_t a;
    lv_anim_init(&a);
    // The view starts at its LVGL object's address, so LVGL also drops this animation when the
    // object is deleted.
    lv_anim_set_var(&a, view);
    lv_anim_set_exec_cb(&a, grow_exec);
    lv_anim_set_values(&a, view->grow_start, view->grow_end);
    lv_anim_set_delay(&a, 500);
    lv_anim_set_duration(&a, 500);
    lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
    // With 1024 as 1.0 both curves overshoot: by about a fifth of the distance at 1822, and by
    // only about 7 percent at 1433, where the bar ends at the track's edge.
    lv_anim_set_bezier3_param(&a, 378, 0, 307, complete ? 1433 : 1822);
    lv_anim_start(&a);
}

void blink_exec(void* var, int32_t value) {
    lv_obj_set_style_bg_color(static_cast<lv_obj_t*>(var),
                              lv_color_mix(lv_color_hex(next_color), lv_color_hex(remainder_color), uint8_t(value)),
                              LV_PART_MAIN);
}

void start_blink(ProgressView* view) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, view->next_bar);
    lv_anim_set_exec_cb(&a, blink_exec);
    // Value 0 is the remainder's colour. LVGL applies it at once, so the segment blends into the
    // remainder during the 700 ms of delay and then brightens.
    lv_anim_set_values(&a, 0, 255);
    lv_anim_set_delay(&a, 700);
    lv_anim_set_duration(&a, 1000);
    lv_anim_set_playback_duration(&a, 1000);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_in_out);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&a);
}

void stop_blink(ProgressView* view) {
    lv_anim_delete(view->next_bar, blink_exec);
    lv_obj_set_style_bg_color(view->next_bar, lv_color_hex(next_color), LV_PART_MAIN);
}

}  // namespace

ProgressView* progress_view_alloc(Widget* parent) {
    return module_create<ProgressView>(&progress_view_class, parent);
}

void progress_view_free(ProgressView* view) {
    lv_obj_delete(module_obj(view));
}

void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total) {
    tavo_check(view && done <= total);
    label_set_text_fmt(view->progress_label, "%lu/%lu", (unsigned long)done, (unsigned long)total);
    // LVGL computes sizes lazily; without this the width read below could be stale, or 0 before
    // the first layout.
    lv_obj_update_layout(view->track);
    stop_blink(view);
    if(total == 0) {  // nothing to divide the track into
        // A growth still running would set the widths again after they are cleared.
        lv_anim_delete(view, grow_exec);
        lv_obj_set_width(view->done_bar, 0);
        lv_obj_set_width(view->next_bar, 0);
        return;
    }
    const int64_t width = lv_obj_get_width(view->track);
    view->grow_end = int32_t(int64_t(done) * width / total);
    // With 0 of 4 done on 68 pixels, end is 0 and start -17: the done bar stays empty and the next
    // segment is 17 wide.
    view->grow_start = view->grow_end - int32_t(width / total);
    start_grow(view, done == total);
    if(done != total) start_blink(view);
}
