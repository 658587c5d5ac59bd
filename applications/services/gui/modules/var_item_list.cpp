// Rows are plain LVGL objects of their own classes (the themes style them by class name); the
// list's input feed handles the keys for them.
#include "var_item_list.h"

#include <cstdlib>
#include <cstring>

#include "module_class.h"
#include "tavo_string.h"

// Picks how editor_redraw turns the number into text. Stepping, range checks and callbacks work
// the same for all four kinds, since each one stores its state as a plain int32_t.
typedef enum {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
} VarItemType;

// Heap copies of the choice strings, owned by the editor and freed in editor_destructor. Editors
// of the other types keep this zeroed.
typedef struct {
    char** text;
    uint32_t count;
} VarItemSelectorChoices;

// An LVGL object with extra fields after it; obj must stay first because the code casts between
// lv_obj_t* and VarItemEditor*. LVGL zero-fills a new instance, so flags, suffix and choices start
// empty. Once set up, value stays within min .. max and a whole number of steps from min.
typedef struct {
    lv_obj_t obj;
    lv_obj_t* arrow_left;
    lv_obj_t* text;
    lv_obj_t* arrow_right;
    int32_t min;
    int32_t max;
    int32_t step;
    int32_t value;
    uint32_t flags;
    char* suffix;
    VarItemSelectorChoices choices;
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
} VarItemEditor;

// One row: cursor, label and editor are its child objects, so LVGL deletes them together with the
// row. obj comes first for the same cast as in the editor.
struct VarItem {
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    VarItemEditor* editor;
};

// edited is null while Up and Down move between rows, and points to the open editor while they
// change its value. It is written only by editing_set.
struct VarItemList {
    Widget base;
    lv_group_t* group;
    VarItemEditor* edited;
};

namespace {

void item_event(const lv_obj_class_t*, lv_event_t* e);
void editor_destructor(const lv_obj_class_t*, lv_obj_t* obj);
void list_constructor(const lv_obj_class_t*, lv_obj_t* obj);
void list_destructor(const lv_obj_class_t*, lv_obj_t* obj);
void list_event(const lv_obj_class_t*, lv_event_t* e);

// Takes the field values from module_class and then swaps in another base class, so cursors and
// arrows can derive from the LVGL label while keeping a class name of their own. Height follows
// the content.
constexpr lv_obj_class_t plain_class(const lv_obj_class_t* base, const char* name, uint32_t size, int32_t width,
                                     void (*destructor)(const lv_obj_class_t*, lv_obj_t*),
                                     void (*event)(const lv_obj_class_t*, lv_event_t*)) {
    lv_obj_class_t c = module_class(name, size, width, LV_SIZE_CONTENT, nullptr, destructor, event);
    c.base_class = base;
    return c;
}

const lv_obj_class_t item_class =
    plain_class(&lv_obj_class, "var-item", sizeof(VarItem), LV_PCT(100), nullptr, item_event);
const lv_obj_class_t editor_class =
    plain_class(&lv_obj_class, "var-item-editor", sizeof(VarItemEditor), LV_SIZE_CONTENT, editor_destructor, nullptr);
const lv_obj_class_t cursor_class =
    plain_class(&lv_label_class, "var-item-cursor", sizeof(lv_label_t), LV_SIZE_CONTENT, nullptr, nullptr);
const lv_obj_class_t arrow_class =
    plain_class(&lv_label_class, "var-item-arrow", sizeof(lv_label_t), LV_SIZE_CONTENT, nullptr, nullptr);
const lv_obj_class_t list_class = module_class("widget-var-item-list", sizeof(VarItemList), LV_PCT(100), LV_PCT(100),
                                               list_constructor, list_destructor, list_event);

// Creation takes two steps in LVGL: the first allocates the object under its parent, the second
// runs the constructors and applies the theme.
lv_obj_t* create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}


// Passes the group's focus changes on to the cursor and label, which are not group members
// themselves and so get no focus events from it.
void item_event(const lv_obj_class_t*, lv_event_t* e) {
    if(lv_obj_event_base(&item_class, e) != LV_RESULT_OK) return;
    const lv_event_code_t code = lv_event_get_code(e);
    VarItem* item = reinterpret_cast<VarItem*>(lv_event_get_current_target_obj(e));
    // LVGL sends this event before it deletes the children, so the pointers are dropped here
    // instead of dangling if a focus event follows during the teardown.
    if(code == LV_EVENT_DELETE) item->cursor = item->label = nullptr;
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    module_set_state(item->cursor, LV_STATE_FOCUSED, code == LV_EVENT_FOCUSED);
    module_row_label_follow_focus(item->label, code == LV_EVENT_FOCUSED);
}

// Frees only the plain heap memory; the arrows and the text are child objects that LVGL deletes.
// Without choices the count is 0 and the loop does nothing.
void editor_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(obj);
    free(editor->suffix);
    for(uint32_t i = 0; i < editor->choices.count; i++) free(editor->choices.text[i]);
    free(editor->choices.text);
}

// Rebuilds the arrows and the text from value, flags and type. Whoever changes one of these has to
// call it afterwards. With min equal to max both arrows are disabled.
void editor_redraw(VarItemEditor* editor) {
    module_set_state(editor->arrow_left, LV_STATE_DISABLED, editor->value == editor->min);
    module_set_state(editor->arrow_right, LV_STATE_DISABLED, editor->value == editor->max);
    // The infinity sign replaces the text only, at either end and for any editor type;
    // var_item_get_value still returns the real min or max.
    const bool inf = (editor->value == editor->min && (editor->flags & VarItemFlagMinIsInf)) ||
                     (editor->value == editor->max && (editor->flags & VarItemFlagMaxIsInf));
    TavoString* text = tavo_string_alloc();
    const long value = editor->value;
    if(inf) {
        tavo_string_set_str(text, "∞");
    } else if(editor->type == VarItemTypeSpinbox) {
        if(editor->suffix)
            tavo_string_printf(text, "%ld %s", value, editor->suffix);
        else
            tavo_string_printf(text, "%ld", value);
    } else if(editor->type == VarItemTypeTimebox) {
        // Minutes are split into hours and minutes: 45 gives "45 m", 120 gives "2 h" and 90 gives
        // "1:30". The minutes are padded, so 65 reads "1:05".
        const long h = value / 60, m = value % 60;
        if(h == 0)
            tavo_string_printf(text, "%ld m", m);
        else if(m == 0)
            tavo_string_printf(text, "%ld h", h);
        else
            tavo_string_printf(text, "%ld:%02ld", h, m);
    } else if(editor->type == VarItemTypeSelector) {
        // The value is the index into the choices, so they must be in place before the first
        // redraw of a selector.
        tavo_check(editor->value >= 0 && uint32_t(editor->value) < editor->choices.count);
        const char* choice = editor->choices.text[editor->value];
        if(editor->suffix)
            tavo_string_printf(text, "%s %s", choice, editor->suffix);
        else
            tavo_string_set_str(text, choice);
    } else {
        tavo_string_set_str(text, editor->value ? "On" : "Off");
    }
    lv_label_set_text(editor->text, tavo_string_get_cstr(text));
    tavo_string_free(text);
}

// The value is on the range and on a step from min; with step 0 (min = max) only min is.
bool editor_value_ok(const VarItemEditor* editor, int32_t value) {
    if(value < editor->min || value > editor->max) return false;
    // Must come before the remainder below, which would otherwise divide by zero.
    if(editor->step == 0) return value == editor->min;
    // With min 5, max 25 and step 10, the value 15 passes (10 % 10 is 0) and 12 does not (7 % 10
    // is 7). The 64-bit difference cannot overflow, even when min is far below zero.
    return (int64_t(value) - editor->min) % editor->step == 0;
}

// Guarantees that stepping from min lands exactly on max, which editor_step relies on. 0 .. 10
// with step 5 passes; with step 3 the remainder is 1 and the call is fatal. A positive step is
// also accepted when min equals max.
void check_range(int32_t min, int32_t max, int32_t step) {
    if(min > max) tavo_crash("Range error: min > max");
    // Computed in 64 bits because the distance between two int32_t values can exceed int32_t.
    const int64_t span = int64_t(max) - min;
    if(step < 0 || (step == 0 && span != 0) || (step > 0 && span % step != 0))
        tavo_crash("Step error: range must be evenly divisible");
}

// Builds the row and fills in the editor but does not draw it. Each caller runs editor_redraw
// itself, because a selector has to attach its choices first.
VarItem* item_add(VarItemList* list, const char* label, VarItemType type, const char* suffix, int32_t min,
                  int32_t max, int32_t step, VarItemChangeCallback callback, void* context) {
    tavo_check(list && label);
    check_range(min, max, step);
    VarItem* item = reinterpret_cast<VarItem*>(create(&item_class, &list->base.base));
    lv_obj_t* row = &item->obj;
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    item->cursor = create(&cursor_class, row);
    lv_label_set_text(item->cursor, "▹");
    item->label = lv_label_create(row);
    // The label takes the width left over by the cursor and the editor, and wraps its text there.
    lv_obj_set_flex_grow(item->label, 1);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
    lv_label_set_text(item->label, label);
    module_row_label_init(item->label);

    VarItemEditor* editor = reinterpret_cast<VarItemEditor*>(create(&editor_class, row));
    lv_obj_t* obj = &editor->obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    // Decided once, when the row is built: the arrows keep these texts even if the font changes
    // later.
    const bool front = lv_theme_get_font_normal(obj) == &lv_font_tiny5_8;
    editor->arrow_left = create(&arrow_class, obj);
    lv_label_set_text(editor->arrow_left, front ? "◃" : "<");
    editor->text = lv_label_create(obj);
    editor->arrow_right = create(&arrow_class, obj);
    lv_label_set_text(editor->arrow_right, front ? "▹" : ">");
    editor->type = type;
    editor->min = min;
    editor->max = max;
    editor->step = step;
    editor->value = min;
    // The editor keeps its own copy, so the caller's suffix string need not outlive this call.
    editor->suffix = suffix ? strdup(suffix) : nullptr;
    editor->callback = callback;
    editor->context = context;
    item->editor = editor;
    // Comes last because the first object added to a group is focused at once, and item_event then
    // uses the cursor and the label.
    lv_group_add_obj(list->group, row);
    return item;
}

// Opens or closes the editor of a row by swapping the focused look for the edited one. Only the
// state bits change: the group still has the row focused, so navigation goes on from there
// afterwards.
void editing_set(VarItemList* list, VarItem* item, bool editing) {
    module_set_state(&item->editor->obj, LV_STATE_EDITED, editing);
    module_set_state(item->cursor, LV_STATE_EDITED, editing);
    module_set_state(&item->obj, LV_STATE_FOCUSED, !editing);
    module_set_state(item->cursor, LV_STATE_FOCUSED, !editing);
    list->edited = editing ? item->editor : nullptr;
}

// Relies on item_add having created the editor as a direct child of its row.
VarItem* item_of_editor(VarItemEditor* editor) {
    return reinterpret_cast<VarItem*>(lv_obj_get_parent(&editor->obj));
}

// Moves the value one step and stops at the ends without wrapping. As the range is a whole number
// of steps, the addition never passes max: with 0 .. 10 and step 5, 5 becomes 10 and the next Up
// does nothing.
void editor_step(VarItemEditor* editor, bool up) {
    if(up ? editor->value >= editor->max : editor->value <= editor->min) return;
    editor->value += up ? editor->step : -editor->step;
    // Runs after the value has changed and before the redraw, so var_item_get_value already gives
    // the new value, and a value or flags set by the callback are what gets drawn.
    if(editor->callback) editor->callback(item_of_editor(editor), editor->context);
    editor_redraw(editor);
}

// Handles the keys of the whole list: edited decides whether they go to the open editor or to the
// focus group. Returning false leaves the event unconsumed.
bool list_feed(Widget* widget, const InputEvent* event) {
    VarItemList* list = reinterpret_cast<VarItemList*>(widget);
    if(event->type != InputTypeShort) return false;
    VarItemEditor* edited = list->edited;
    switch(event->key) {
    case InputKeyUp:
    case InputKeyDown:
        if(edited)
            editor_step(edited, event->key == InputKeyUp);
        else if(event->key == InputKeyUp)
            lv_group_focus_next(list->group);
        else
            lv_group_focus_prev(list->group);
        return true;
    case InputKeyOk:
    case InputKeyStart: {
        if(edited) {
            editing_set(list, item_of_editor(edited), false);
        } else if(lv_obj_t* focused = lv_group_get_focused(list->group)) {
            editing_set(list, reinterpret_cast<VarItem*>(focused), true);
        }
        return true;
    }
    case InputKeyBack:
        // Outside editing, Back is left for others to handle, such as leaving the screen.
        if(!edited) return false;
        editing_set(list, item_of_editor(edited), false);
        if(edited->callback) edited->callback(item_of_editor(edited), edited->context);
        return true;
    default:
        return false;
    }
}

void list_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    VarItemList* list = reinterpret_cast<VarItemList*>(obj);
    list->group = lv_group_create();
    // Focus stops at the first and last row instead of jumping to the other end.
    lv_group_set_wrap(list->group, false);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
}

// The rows are children of the list, so LVGL has already deleted them when this runs and the group
// is the only thing left to release.
void list_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_group_delete(reinterpret_cast<VarItemList*>(obj)->group);
}

// The focused row comes into view at once.
void list_event(const lv_obj_class_t*, lv_event_t* e) {
    if(lv_obj_event_base(&list_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_SCROLL_BEGIN) return;
    // LVGL hands out the animation in this event so that it can be changed before it starts; a
    // scroll without animation gives null.
    if(lv_anim_t* anim = lv_event_get_scroll_anim(e)) lv_anim_set_duration(anim, 0);
}

VarItemEditor* editor_of(VarItem* item) {
    tavo_check(item);
    return item->editor;
}

// Makes a deep copy, so the caller's array and strings may go away afterwards. A null entry is
// fatal.
char** copy_texts(const char* const* texts, uint32_t count) {
    char** copy = static_cast<char**>(calloc(count, sizeof(char*)));
    for(uint32_t i = 0; i < count; i++) {
        tavo_check(texts[i]);
        copy[i] = strdup(texts[i]);
    }
    return copy;
}

// Takes ownership of texts and its strings, which editor_destructor later frees.
VarItem* selector_add(VarItemList* list, const char* label, const char* suffix, char** texts, uint32_t count,
                      VarItemChangeCallback callback, void* context) {
    // Values are the indexes 0 .. count - 1, so three choices give 0 .. 2. A single choice gives 0
    // .. 0, which check_range accepts with step 1.
    VarItem* item = item_add(list, label, VarItemTypeSelector, suffix, 0, int32_t(count) - 1, 1, callback, context);
    item->editor->choices = VarItemSelectorChoices{texts, count};
    editor_redraw(item->editor);
    return item;
}

}  // namespace

VarItemList* var_item_list_alloc(Widget* parent) {
    VarItemList* list = module_create<VarItemList>(&list_class, parent);
    // The list's feed takes the widget's only feed slot, so installing another one would cut off
    // the key handling.
    widget_set_input_feed_callback(&list->base, list_feed);
    return list;
}

void var_item_list_free(VarItemList* list) {
    lv_obj_delete(module_obj(list));
}

Widget* var_item_list_get_base(VarItemList* list) {
    tavo_check(list);
    return &list->base;
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min,
                                   int32_t max, int32_t step, VarItemChangeCallback callback, void* context) {
    VarItem* item = item_add(list, label, VarItemTypeSpinbox, suffix, min, max, step, callback, context);
    editor_redraw(item->editor);
    return item;
}

// All limits and the value are in minutes: 0, 120 and 15 offer nine settings from "0 m" to "2 h".
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context) {
    VarItem* item = item_add(list, label, VarItemTypeTimebox, nullptr, min_mn, max_mn, step_mn, callback, context);
    editor_redraw(item->editor);
    return item;
}

VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix,
                                    const char* const* choice_text, uint32_t choice_count,
                                    VarItemChangeCallback callback, void* context) {
    tavo_check(choice_text && choice_count > 0);
    return selector_add(list, label, suffix, copy_texts(choice_text, choice_count), choice_count, callback, context);
}

// Copies only the keys, as texts. The numbers paired with them are not stored, so the item's value
// is the index of the choice and the caller must map it back through its own table.
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context) {
    tavo_check(choice_key_val && choice_count > 0);
    char** texts = static_cast<char**>(calloc(choice_count, sizeof(char*)));
    for(uint32_t i = 0; i < choice_count; i++) {
        tavo_check(choice_key_val[i].key);
        texts[i] = strdup(choice_key_val[i].key);
    }
    return selector_add(list, label, suffix, texts, choice_count, callback, context);
}

// A range of 0 .. 1 with step 1, where any value but 0 shows as "On".
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback,
                                  void* context) {
    VarItem* item = item_add(list, label, VarItemTypeSwitch, nullptr, 0, 1, 1, callback, context);
    editor_redraw(item->editor);
    return item;
}

void var_item_set_value(VarItem* item, int32_t value) {
    VarItemEditor* editor = editor_of(item);
    tavo_check(editor_value_ok(editor, value));
    if(editor->value == value) return;
    editor->value = value;
    editor_redraw(editor);
}

// Looks the number up in the caller's table and selects its index: with the values 10, 20 and 40,
// passing 40 selects index 2. The table needs an entry for every index from min to max, in the
// order used when the selector was added. If a number occurs twice, the first entry wins.
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* choice_key_val, int32_t value) {
    VarItemEditor* editor = editor_of(item);
    tavo_check(choice_key_val);
    for(int32_t i = editor->min; i <= editor->max; i++) {
        if(choice_key_val[i].value == value) {
            var_item_set_value(item, i);
            return;
        }
    }
    tavo_crash("Value not among the choices");
}

int32_t var_item_get_value(VarItem* item) {
    return editor_of(item)->value;
}

// Replaces the whole set of flags, so passing 0 clears both. The redraw is needed because the
// current value may now have to switch to or from the infinity sign.
void var_item_set_flags(VarItem* item, uint32_t flags) {
    VarItemEditor* editor = editor_of(item);
    editor->flags = flags;
    editor_redraw(editor);
}
