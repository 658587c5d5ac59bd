/* The LVGL class of a timer widget derived from another module's class. */
#pragma once

#include "lvgl.h"

/* Fills the class table at compile time. instance_size must be the size of the whole derived
   struct, because LVGL allocates that much. Constructor and destructor handle only the derived
   part, as LVGL runs those of base itself. Editable, group and theme settings are spelled out as
   false, since zero would mean inherit. */
constexpr lv_obj_class_t vimo_widget_class(const lv_obj_class_t* base, const char* name, uint32_t instance_size,
                                           int32_t width, int32_t height,
                                           void (*constructor)(const lv_obj_class_t*, lv_obj_t*),
                                           void (*destructor)(const lv_obj_class_t*, lv_obj_t*) = nullptr) {
    return lv_obj_class_t{
        .base_class = base,
        .constructor_cb = constructor,
        .destructor_cb = destructor,
        .event_cb = nullptr,
        .user_data = nullptr,
        .name = name,
        .width_def = width,
        .height_def = height,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}
