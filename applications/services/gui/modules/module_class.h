/* What the widget modules share: creating an object of a module's class on a parent widget. */
#pragma once

#include "tavo_crash.h"
#include "widget.h"

// The LVGL class of a module derived from `base` (the widget class, or another module's class):
// not editable, in no group.
constexpr lv_obj_class_t derived_module_class(const lv_obj_class_t* base, const char* name, uint32_t instance_size,
                                              int32_t width, int32_t height,
                                              void (*constructor)(const lv_obj_class_t*, lv_obj_t*) = nullptr,
                                              void (*destructor)(const lv_obj_class_t*, lv_obj_t*) = nullptr,
                                              void (*event)(const lv_obj_class_t*, lv_event_t*) = nullptr,
                                              bool theme_inheritable = false) {
    return lv_obj_class_t{
        .base_class = base,
        .constructor_cb = constructor,
        .destructor_cb = destructor,
        .event_cb = event,
        .user_data = nullptr,
        .name = name,
        .width_def = width,
        .height_def = height,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable =
            theme_inheritable ? LV_OBJ_CLASS_THEME_INHERITABLE_TRUE : LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}

// The LVGL class of a module derived from the widget class.
constexpr lv_obj_class_t module_class(const char* name, uint32_t instance_size, int32_t width, int32_t height,
                                      void (*constructor)(const lv_obj_class_t*, lv_obj_t*) = nullptr,
                                      void (*destructor)(const lv_obj_class_t*, lv_obj_t*) = nullptr,
                                      void (*event)(const lv_obj_class_t*, lv_event_t*) = nullptr,
                                      bool theme_inheritable = false) {
    return derived_module_class(&widget_class, name, instance_size, width, height, constructor, destructor, event,
                                theme_inheritable);
}

// A part's state follows its row's. A row's parts are its children, so they are gone by the
// time a row being deleted leaves its group and hears DEFOCUSED: a row clears its part
// pointers on DELETE, and a null part is skipped.
inline void module_set_state(lv_obj_t* part, lv_state_t state, bool on) {
    if(part == nullptr) return;
    if(on)
        lv_obj_add_state(part, state);
    else
        lv_obj_remove_state(part, state);
}

// The front matrix's theme is the one whose normal font is the 5-pixel one.
inline bool module_on_front(lv_obj_t* obj) {
    return lv_theme_get_font_normal(obj) == &lv_font_tiny5_8;
}

// A text the 72-pixel matrix cannot show whole is read as it scrolls through; cut, it could
// not be read at all. Behind, a label keeps the mode it was given.
inline void module_label_fit_front(lv_obj_t* label) {
    if(module_on_front(label)) lv_label_set_long_mode(label, LV_LABEL_LONG_SCROLL_CIRCULAR);
}

// On the front matrix a list row keeps to one line: its text is clipped, and scrolls through
// while the row is focused. Behind, the text keeps the mode the row gave it.
inline void module_row_label_follow_focus(lv_obj_t* label, bool focused) {
    if(label == nullptr || !module_on_front(label)) return;
    lv_label_set_long_mode(label, focused ? LV_LABEL_LONG_SCROLL_CIRCULAR : LV_LABEL_LONG_CLIP);
}

// A new row's text on the front matrix takes the room its row leaves, and no more.
inline void module_row_label_init(lv_obj_t* label) {
    if(!module_on_front(label)) return;
    lv_obj_set_flex_grow(label, 1);
    module_row_label_follow_focus(label, false);
}

template <typename T>
T* module_create(const lv_obj_class_t* class_p, Widget* parent) {
    tavo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, &parent->base);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<T*>(obj);
}

template <typename T>
lv_obj_t* module_obj(T* module) {
    tavo_check(module);
    return reinterpret_cast<lv_obj_t*>(module);
}
