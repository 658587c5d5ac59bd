/*
 * Builds a row or column container on LVGL's flex layout. The direction is not stored in the
 * widget but read back from the object's flex flow style, by the event handler that stretches each
 * new child across the other axis and by the spacing setter.
 */
#include "flex_layout.h"

#include "module_class.h"

struct FlexLayout {
    Widget base;
};

namespace {

// Declared ahead because the handler names the class, while the class definition needs the
// handler.
extern const lv_obj_class_t flex_layout_class;

bool flex_is_column(lv_obj_t* obj) {
    return lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN;
}

void flex_layout_event(const lv_obj_class_t*, lv_event_t* e) {
    if(lv_obj_event_base(&flex_layout_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_CHILD_CREATED) return;
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    lv_obj_t* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    // Only direct children are stretched; objects created deeper down keep their own size.
    if(!child || lv_obj_get_parent(child) != obj) return;
    if(flex_is_column(obj))
        lv_obj_set_width(child, LV_PCT(100));
    else
        lv_obj_set_height(child, LV_PCT(100));
}

const lv_obj_class_t flex_layout_class =
    module_class("widget-flex-layout", sizeof(FlexLayout), LV_PCT(100), LV_PCT(100), nullptr, nullptr, flex_layout_event);

}  // namespace

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    tavo_check(type <= FlexLayoutTypeColumn);
    FlexLayout* layout = module_create<FlexLayout>(&flex_layout_class, parent);
    // Set before the layout is handed out, so the first child already finds the right direction.
    lv_obj_set_flex_flow(module_obj(layout), type == FlexLayoutTypeRow ? LV_FLEX_FLOW_ROW : LV_FLEX_FLOW_COLUMN);
    return layout;
}

void flex_layout_free(FlexLayout* layout) {
    lv_obj_delete(module_obj(layout));
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    tavo_check(layout);
    return &layout->base;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    lv_obj_t* obj = module_obj(layout);
    // In LVGL pad_row is the gap between rows, which is the main-axis gap of a column; pad_column
    // serves a row likewise.
    if(flex_is_column(obj))
        lv_obj_set_style_pad_row(obj, spacing, LV_PART_MAIN);
    else
        lv_obj_set_style_pad_column(obj, spacing, LV_PART_MAIN);
}

void flex_layout_set_align(FlexLayout* layout, FlexLayoutAlign main_place, FlexLayoutAlign cross_place,
                           FlexLayoutAlign track_cross_place) {
    // The values are cast straight to lv_flex_align_t, so both enums must keep the same numbering.
    tavo_check(main_place <= FlexLayoutAlignSpaceBetween && cross_place <= FlexLayoutAlignSpaceBetween &&
               track_cross_place <= FlexLayoutAlignSpaceBetween);
    lv_obj_set_flex_align(module_obj(layout), lv_flex_align_t(main_place), lv_flex_align_t(cross_place),
                          lv_flex_align_t(track_cross_place));
}

void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
    tavo_check(child);
    if(lv_obj_get_parent(&child->base) == module_obj(layout)) lv_obj_set_flex_grow(&child->base, grow);
}
