/*
 * Turns short key presses into moves between frame ranges of one animation. The frames are laid
 * out item after item, idle frames first and then the transition, so a range follows from an
 * item's index and the two counts given with the source. A source has to be set before a move, as
 * the counts come from there. Ok and Start report the current index to the callback without
 * moving.
 */
#include "anim_menu.h"

#include "anim_image_i.h"
#include "module_class.h"
#include "module_class.h"

// The image base comes first, since the widget pointer handed to the input callback is cast
// straight to the menu.
struct AnimMenu {
    AnimImage base;
    AnimMenuCallback callback;
    void* context;
    uint32_t idle_frames;
    uint32_t transition_frames;
    uint32_t current_idx;
};

namespace {

constexpr uint32_t last_item = 1;

void anim_menu_move(AnimMenu* menu, uint32_t index) {
    // The transition belongs to the item being left, so its range is taken before current_idx
    // changes. Leaving item 1 for item 0 plays item 1's transition.
    const AnimMenuFrameRange leave = anim_menu_calc_transition_range(menu, menu->current_idx);
    anim_image_set_range(&menu->base, leave.begin, leave.end, false, false);
    menu->current_idx = index;
    const AnimMenuFrameRange idle = anim_menu_calc_idle_range(menu, index);
    anim_image_set_range(&menu->base, idle.begin, idle.end, true, true);
}

bool anim_menu_input_callback(Widget* widget, const InputEvent* event) {
    AnimMenu* menu = reinterpret_cast<AnimMenu*>(widget);
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
        // At either end the key is still consumed, only without a move.
        if(menu->current_idx < last_item) anim_menu_move(menu, menu->current_idx + 1);
        return true;
    case InputKeyDown:
        if(menu->current_idx > 0) anim_menu_move(menu, menu->current_idx - 1);
        return true;
    case InputKeyOk:
    case InputKeyStart:
        if(menu->callback) menu->callback(menu->current_idx, menu->context);
        return true;
    default:
        return false;
    }
}

void anim_menu_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    widget_set_input_feed_callback(reinterpret_cast<Widget*>(obj), anim_menu_input_callback);
}

const lv_obj_class_t anim_menu_class = derived_module_class(&anim_image_class, "widget-anim-menu", sizeof(AnimMenu),
                                                         LV_SIZE_CONTENT, LV_SIZE_CONTENT, anim_menu_constructor);

uint32_t item_start(const AnimMenu* menu, uint32_t index) {
    return index * (menu->idle_frames + menu->transition_frames);
}

}  // namespace

AnimMenu* anim_menu_alloc(Widget* parent) {
    return module_create<AnimMenu>(&anim_menu_class, parent);
}

void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context) {
    tavo_check(menu);
    menu->callback = callback;
    menu->context = context;
}

bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t idle_frames, uint32_t transition_frames) {
    tavo_check(menu && path && idle_frames != 0 && transition_frames != 0);
    if(!anim_image_set_source(&menu->base, path)) return false;
    menu->idle_frames = idle_frames;
    menu->transition_frames = transition_frames;
    anim_image_set_range(&menu->base, 0, idle_frames - 1, true, false);
    anim_image_start(&menu->base);
    return true;
}

AnimMenuFrameRange anim_menu_calc_idle_range(const AnimMenu* menu, uint32_t index) {
    tavo_check(menu);
    // With 10 idle and 5 transition frames item 1 idles on 15..24 and its transition is 25..29;
    // both ends are inclusive.
    const uint32_t begin = item_start(menu, index);
    return {begin, begin + menu->idle_frames - 1};
}

AnimMenuFrameRange anim_menu_calc_transition_range(const AnimMenu* menu, uint32_t index) {
    tavo_check(menu);
    const uint32_t begin = menu->idle_frames + item_start(menu, index);
    return {begin, begin + menu->transition_frames - 1};
}
