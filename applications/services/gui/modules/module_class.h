/* What the widget modules share: creating an object of a module's class on a parent widget. */
#pragma once

#include "tavo_crash.h"
#include "widget.h"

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
