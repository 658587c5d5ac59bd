/*
 * Shows a string through an LVGL label that sits inside a widget of its own. The setters write the
 * widget's string and then hand its characters to the inner label again, because that label keeps
 * just a pointer to them. Size goes from the outside in: a size change on the widget makes the
 * inner label follow the widget's width and height styles.
 */
#include "label.h"

#include <cstdarg>

#include "module_class.h"
#include "tavo_string.h"

struct Label {
    Widget base;
    lv_obj_t* label;
    TavoString* text;
};

namespace {

// The inner label follows its widget: content size where the widget has it, else all of it.
void label_follow_size(lv_obj_t* obj) {
    Label* label = reinterpret_cast<Label*>(obj);
    // LVGL zeroes a new object's memory, so a size event that comes before the constructor has
    // made the inner label finds null here.
    if(!label->label) return;
    const int32_t w = lv_obj_get_style_width(obj, LV_PART_MAIN);
    const int32_t h = lv_obj_get_style_height(obj, LV_PART_MAIN);
    // A widget 60 wide gives its inner label 100%, so alignment has the full width to work in; a
    // widget sized by its content must take its size from the text instead.
    lv_obj_set_size(label->label, w == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100),
                    h == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100));
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Label* label = reinterpret_cast<Label*>(obj);
    label->text = tavo_string_alloc();
    label->label = lv_label_create(obj);
    module_label_fit_front(label->label);
    lv_label_set_text_static(label->label, tavo_string_get_cstr(label->text));
}

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // The inner label is a child and is deleted before this runs, so nothing points into the
    // string any more.
    tavo_string_free(reinterpret_cast<Label*>(obj)->text);
}

void label_event(const lv_obj_class_t*, lv_event_t* e) {
    if(lv_obj_event_base(&label_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) == LV_EVENT_SIZE_CHANGED) label_follow_size(lv_event_get_current_target_obj(e));
}

// Needed after each change of the string: its characters may have moved, and LVGL measures a
// static text again only when it is set.
void label_show(Label* label) {
    lv_label_set_text_static(label->label, tavo_string_get_cstr(label->text));
}

}  // namespace

const lv_obj_class_t label_class =
    module_class("widget-label", sizeof(Label), LV_SIZE_CONTENT, LV_SIZE_CONTENT, label_constructor, label_destructor,
                 label_event, true);

Label* label_alloc(Widget* parent) {
    return module_create<Label>(&label_class, parent);
}

void label_free(Label* label) {
    lv_obj_delete(module_obj(label));
}

Widget* label_get_base(Label* label) {
    tavo_check(label);
    return &label->base;
}

void label_set_text(Label* label, const char* text) {
    tavo_check(label && text);
    tavo_string_set_str(label->text, text);
    label_show(label);
}

void label_set_text_fmt(Label* label, const char* format, ...) {
    tavo_check(label && format);
    va_list args;
    va_start(args, format);
    tavo_string_vprintf(label->text, format, args);
    va_end(args);
    label_show(label);
}

void label_set_line_spacing(Label* label, int32_t spacing) {
    // Text styles are inherited in LVGL, so a value set on the widget reaches the inner label.
    lv_obj_set_style_text_line_space(module_obj(label), spacing, LV_PART_MAIN);
}

void label_set_text_align(Label* label, TextAlign align) {
    tavo_check(align <= TextAlignRight);
    // The cast relies on TextAlign having the same numbers as lv_text_align_t, 0 to 3.
    lv_obj_set_style_text_align(module_obj(label), lv_text_align_t(align), LV_PART_MAIN);
}
