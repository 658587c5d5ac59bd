/*
 * Builds a hidden stack of three layers, the captured picture, the row with icon and text, and a
 * one-shot transition animation, and shows or hides it as a whole. Showing starts three separate
 * motions: the icon's blink, the row's drop-in and the transition. Hiding fades the opacity of the
 * whole overlay and sets the hidden flag only when the fade is complete. Both directions first
 * remove the animations running on the overlay and the icon.
 */
#include "pause_overlay.h"

#include "flex_layout.h"
#include "image.h"
#include "label.h"
#include "module_class.h"
#include "snap_image.h"

struct PauseOverlay {
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    FlexLayout* layout;
    Image* pause_img;
};

namespace {

constexpr int32_t layout_rest_y = -1;  // 1 px above the middle

void pause_overlay_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    PauseOverlay* overlay = reinterpret_cast<PauseOverlay*>(obj);
    // Later siblings are drawn over earlier ones, so the order of creation here is the order of
    // the layers.
    overlay->snap = snap_image_alloc(&overlay->base);
    snap_image_set_effect(overlay->snap, SnapImageEffectBlur, 255);
    snap_image_set_effect(overlay->snap, SnapImageEffectDim, 160);
    overlay->layout = flex_layout_alloc(&overlay->base, FlexLayoutTypeRow);
    lv_obj_t* layout = module_obj(overlay->layout);
    lv_obj_set_size(layout, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    flex_layout_set_spacing(overlay->layout, 4);
    flex_layout_set_align(overlay->layout, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    lv_obj_align(layout, LV_ALIGN_CENTER, 0, layout_rest_y);
    overlay->pause_img = image_alloc(flex_layout_get_base(overlay->layout));
    lv_obj_set_height(module_obj(overlay->pause_img), LV_SIZE_CONTENT);
    image_set_source(overlay->pause_img, "/ext/apps_assets/vimo/images/pause_5x5.bin");
    Label* label = label_alloc(flex_layout_get_base(overlay->layout));
    lv_obj_set_height(module_obj(label), LV_SIZE_CONTENT);
    lv_obj_set_style_text_color(module_obj(label), lv_color_white(), LV_PART_MAIN);
    label_set_text(label, "PAUSED");
    overlay->mask = anim_image_alloc(&overlay->base);
    anim_image_set_source(overlay->mask, "/ext/apps_assets/vimo/animations/transition_pause_72x16.anim");
    anim_image_set_loop(overlay->mask, false);
    anim_image_stop(overlay->mask);
    // Added to what lies beneath, so black pixels of the animation leave it unchanged.
    lv_obj_set_style_blend_mode(module_obj(overlay->mask), LV_BLEND_MODE_ADDITIVE, LV_PART_MAIN);
    widget_set_visible(&overlay->base, false);
}

const lv_obj_class_t pause_overlay_class = module_class("widget-pause-overlay", sizeof(PauseOverlay), LV_PCT(100),
                                                        LV_PCT(100), pause_overlay_constructor);

void opacity_exec(void* obj, int32_t value) {
    lv_obj_set_style_opa(static_cast<lv_obj_t*>(obj), lv_opa_t(value), LV_PART_MAIN);
}

void y_exec(void* obj, int32_t value) {
    lv_obj_set_y(static_cast<lv_obj_t*>(obj), value);
}

void start_blink(PauseOverlay* overlay) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, module_obj(overlay->pause_img));
    lv_anim_set_exec_cb(&a, opacity_exec);
    lv_anim_set_values(&a, LV_OPA_COVER, LV_OPA_TRANSP);
    // The icon is full for 416 ms, then goes out and comes back in 666 ms each, without end; the
    // delay is not repeated.
    lv_anim_set_delay(&a, 416);
    lv_anim_set_duration(&a, 666);
    lv_anim_set_playback_duration(&a, 666);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_in_out);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    lv_anim_start(&a);
}

void show_layout(lv_anim_t* a) {
    lv_obj_remove_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN);
}

void start_drop_in(PauseOverlay* overlay) {
    lv_obj_t* layout = module_obj(overlay->layout);
    lv_obj_add_flag(layout, LV_OBJ_FLAG_HIDDEN);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, layout);
    lv_anim_set_exec_cb(&a, y_exec);
    lv_anim_set_values(&a, -4, layout_rest_y);
    lv_anim_set_delay(&a, 83);
    lv_anim_set_duration(&a, 333);
    lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
    // LVGL counts 1024 as 1.0 here, so the last control value is 3.0 and the curve overshoots to
    // about 1.69. On the way from -4 to -1 the row therefore drops to about +1 before it settles.
    lv_anim_set_bezier3_param(&a, 614, 0, 307, 3072);
    lv_anim_set_start_cb(&a, show_layout);
    // Keeps LVGL from writing y = -4 during the delay; the first position comes only when
    // show_layout reveals the row.
    lv_anim_set_early_apply(&a, false);
    lv_anim_start(&a);
}

void hide_when_faded(lv_anim_t* a) {
    lv_obj_add_flag(static_cast<lv_obj_t*>(a->var), LV_OBJ_FLAG_HIDDEN);
}

void start_fade(PauseOverlay* overlay) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, module_obj(overlay));
    lv_anim_set_exec_cb(&a, opacity_exec);
    lv_anim_set_values(&a, LV_OPA_COVER, LV_OPA_TRANSP);
    lv_anim_set_duration(&a, 200);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_in_out);
    lv_anim_set_completed_cb(&a, hide_when_faded);
    lv_anim_start(&a);
}

}  // namespace

PauseOverlay* pause_overlay_alloc(Widget* parent) {
    return module_create<PauseOverlay>(&pause_overlay_class, parent);
}

void pause_overlay_free(PauseOverlay* overlay) {
    lv_obj_delete(module_obj(overlay));
}

void pause_overlay_show(PauseOverlay* overlay, bool show) {
    tavo_check(overlay);
    // A fade left running would go on lowering the opacity and, through hide_when_faded, hide an
    // overlay that has just been shown again.
    lv_anim_delete(module_obj(overlay), nullptr);
    lv_anim_delete(module_obj(overlay->pause_img), nullptr);
    if(!show) {
        start_fade(overlay);
        return;
    }
    // Captured before the overlay is made visible, so that a hidden overlay does not end up in its
    // own picture.
    snap_image_capture_display(overlay->snap);
    start_blink(overlay);
    start_drop_in(overlay);
    // A finished fade leaves the opacity at transparent, an interrupted one somewhere between.
    lv_obj_set_style_opa(module_obj(overlay), LV_OPA_COVER, LV_PART_MAIN);
    anim_image_rewind(overlay->mask);
    anim_image_start(overlay->mask);
    widget_set_visible(&overlay->base, true);
}
