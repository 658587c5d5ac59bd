/*
 * Covers a scene change with a snapshot of the display and, above it, a colour or an animated
 * mask. The order of calls is preset, show, change of the scene, start: show captures and covers,
 * start runs an animation there and back. At its turning point the snapshot is hidden, so the way
 * back uncovers the live scene, and at the end the overlay hides itself. Every animation has the
 * overlay as its variable, which lets reset() cancel them all at once.
 */
#include "transition_overlay.h"

#include "image.h"
#include "module_class.h"
#include "snap_image.h"

struct TransitionOverlay {
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    lv_obj_t* color;
    Widget* press_widget;
    TransitionOverlayPreset preset;
};

namespace {

constexpr int32_t press_depth = 3;

// Later children are drawn above earlier ones, so the snapshot lies at the bottom with colour and
// mask over it.
void transition_overlay_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    TransitionOverlay* overlay = reinterpret_cast<TransitionOverlay*>(obj);
    overlay->snap = snap_image_alloc(&overlay->base);
    overlay->color = lv_obj_create(obj);
    lv_obj_remove_style_all(overlay->color);
    lv_obj_set_size(overlay->color, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_bg_opa(overlay->color, LV_OPA_COVER, LV_PART_MAIN);
    overlay->mask = anim_image_alloc(&overlay->base);
    widget_set_visible(&overlay->base, false);
}

const lv_obj_class_t transition_overlay_class =
    module_class("widget-transition-overlay", sizeof(TransitionOverlay), LV_PCT(100), LV_PCT(100),
                 transition_overlay_constructor);

lv_blend_mode_t color_blend_mode(TransitionOverlayBlendMode mode) {
    switch(mode) {
    case TransitionOverlayBlendModeNormal:
        return LV_BLEND_MODE_NORMAL;
    case TransitionOverlayBlendModeMultiply:
        return LV_BLEND_MODE_MULTIPLY;
    case TransitionOverlayBlendModeAdd:
        return LV_BLEND_MODE_ADDITIVE;
    }
    // Reached only with a value outside the enum, which the language does not rule out.
    tavo_crash("Bad blend mode");
}

// A mask may only multiply or add. The check runs in transition_overlay_start, so a preset with
// Normal passes transition_overlay_set_preset and stops there.
lv_blend_mode_t mask_blend_mode(TransitionOverlayBlendMode mode) {
    tavo_check(mode == TransitionOverlayBlendModeMultiply || mode == TransitionOverlayBlendModeAdd);
    return color_blend_mode(mode);
}

// Moves the snapshot and the pressed widget together. The position is absolute, so the pressed
// widget must have its resting place at 0, 0.
void place(TransitionOverlay* overlay, int32_t y) {
    lv_obj_set_pos(module_obj(overlay->snap), 0, y);
    if(overlay->press_widget) lv_obj_set_pos(&overlay->press_widget->base, 0, y);
}

// At the end value the way back shows the new scene.
void reveal_at_end(TransitionOverlay* overlay, int32_t value, int32_t end) {
    if(value == end) widget_set_visible(snap_image_get_base(overlay->snap), false);
}

void color_exec(void* var, int32_t value) {
    TransitionOverlay* overlay = static_cast<TransitionOverlay*>(var);
    lv_obj_set_style_opa(overlay->color, lv_opa_t(value), LV_PART_MAIN);
    reveal_at_end(overlay, value, LV_OPA_COVER);
}

// The value only serves as a clock: between 0 and 1 the integer path stays at 0 until in_ms has
// passed, and then the snapshot goes. The mask's picture runs on its own.
void mask_exec(void* var, int32_t value) {
    reveal_at_end(static_cast<TransitionOverlay*>(var), value, 1);
}

void press_exec(void* var, int32_t value) {
    place(static_cast<TransitionOverlay*>(var), value);
}

// Makes the snapshot visible again for the next use, while hiding the overlay keeps it off the
// screen.
void transition_completed(lv_anim_t* a) {
    TransitionOverlay* overlay = static_cast<TransitionOverlay*>(a->var);
    widget_set_visible(snap_image_get_base(overlay->snap), true);
    widget_set_visible(&overlay->base, false);
}

// Runs from 0 to end in in_ms and back in back_ms; completed is called after the way back.
// Animations with different exec functions run side by side on the same overlay.
void start_anim(TransitionOverlay* overlay, lv_anim_exec_xcb_t exec, int32_t end, uint32_t back_ms,
                lv_anim_path_cb_t path, lv_anim_completed_cb_t completed) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, overlay);
    lv_anim_set_exec_cb(&a, exec);
    lv_anim_set_values(&a, 0, end);
    lv_anim_set_duration(&a, overlay->preset.timings.in_ms);
    lv_anim_set_playback_duration(&a, back_ms);
    lv_anim_set_path_cb(&a, path);
    lv_anim_set_completed_cb(&a, completed);
    lv_anim_start(&a);
}

void reset(TransitionOverlay* overlay) {
    // A null exec matches every animation of the overlay. This comes first, or one still running
    // could move or hide the snapshot again after the lines below.
    lv_anim_delete(overlay, nullptr);
    anim_image_rewind(overlay->mask);
    anim_image_stop(overlay->mask);
    place(overlay, 0);
    widget_set_visible(snap_image_get_base(overlay->snap), true);
}

}  // namespace

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
    return module_create<TransitionOverlay>(&transition_overlay_class, parent);
}

void transition_overlay_free(TransitionOverlay* overlay) {
    lv_obj_delete(module_obj(overlay));
}

// The widget is borrowed, not owned. Both reset() and the press animation move it, so set null
// before deleting it.
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget) {
    tavo_check(overlay);
    overlay->press_widget = widget;
}

void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset) {
    tavo_check(overlay && preset);
    // Copies the struct, but of a mask path only the pointer. The path is used just below and not
    // read from the stored preset later.
    overlay->preset = *preset;
    if(preset->type == TransitionOverlayTypeColor) {
        const Color c = preset->mask.color;
        lv_obj_set_style_bg_color(overlay->color, lv_color_make(c.r, c.g, c.b), LV_PART_MAIN);
        return;
    }
    tavo_check(preset->type == TransitionOverlayTypeMask && preset->mask.file_path);
    anim_image_set_source(overlay->mask, preset->mask.file_path);
    anim_image_set_loop(overlay->mask, false);
    anim_image_stop(overlay->mask);
}

void transition_overlay_show(TransitionOverlay* overlay) {
    tavo_check(overlay);
    reset(overlay);
    // The new picture is taken before the overlay is shown, so the scene is covered by current
    // content.
    snap_image_capture_display(overlay->snap);
    lv_obj_add_flag(overlay->color, LV_OBJ_FLAG_HIDDEN);
    widget_set_visible(anim_image_get_base(overlay->mask), false);
    widget_set_visible(&overlay->base, true);
}

void transition_overlay_start(TransitionOverlay* overlay) {
    tavo_check(overlay);
    if(!widget_is_visible(&overlay->base)) return;
    const TransitionOverlayPreset& preset = overlay->preset;
    if(preset.type == TransitionOverlayTypeColor) {
        lv_obj_set_style_blend_mode(overlay->color, color_blend_mode(preset.blend_mode), LV_PART_MAIN);
        // Transparent before the flag is removed below, so the colour does not flash at an old
        // opacity.
        lv_obj_set_style_opa(overlay->color, LV_OPA_TRANSP, LV_PART_MAIN);
        start_anim(overlay, color_exec, LV_OPA_COVER, preset.timings.out_ms, lv_anim_path_ease_in_out,
                   transition_completed);
        lv_obj_remove_flag(overlay->color, LV_OBJ_FLAG_HIDDEN);
    } else {
        Widget* mask = anim_image_get_base(overlay->mask);
        lv_obj_set_style_blend_mode(&mask->base, mask_blend_mode(preset.blend_mode), LV_PART_MAIN);
        start_anim(overlay, mask_exec, 1, preset.timings.out_ms, lv_anim_path_linear, transition_completed);
        anim_image_start(overlay->mask);
        widget_set_visible(mask, true);
    }
    // The press goes down and back in in_ms each and passes no completion callback: the colour or
    // mask animation decides when the overlay hides.
    if(preset.effect == TransitionOverlayEffectPress)
        start_anim(overlay, press_exec, press_depth, preset.timings.in_ms, lv_anim_path_ease_in, nullptr);
}
