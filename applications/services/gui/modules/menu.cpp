// Rows are plain LVGL objects of their own classes (the themes style them by class name); the
// lists' input feeds handle the keys for them.
#include "menu.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "memmgr.h"
#include "module_class.h"
#include "tavo_string.h"

// The group holds the rows and knows which one is focused, so no index is kept here. Its place
// right after base must match Submenu, because the shared list code reads both types through Menu.
struct Menu {
    Widget base;
    lv_group_t* group;
};

struct Submenu {
    Widget base;
    lv_group_t* group;
};

namespace {

using Locations = std::vector<const char*, TavoAllocator<const char*>>;

}  // namespace

struct NavBar {
    Widget base;
    lv_obj_t* header_image;
    lv_obj_t* header_label;
    lv_obj_t* breadcrumbs_label;
    // Held by pointer because LVGL hands out the NavBar as raw zeroed memory and runs no C++
    // constructors on it.
    Locations* locations;
};

namespace {

// The lv_obj_t must stay the first member: LVGL allocates the row by the class's instance size,
// and the code casts between the object and this struct. The parts are child objects, which LVGL
// deletes along with the row.
struct MenuItem {
    lv_obj_t obj;
    lv_obj_t* icon;
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
    uint32_t index;
    MenuItemCallback callback;
    void* context;
};

struct SubmenuItem {
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
};

constexpr uint32_t nav_bar_grey = 0x777777;

// Declared ahead because the classes below need the addresses of these callbacks, while row_event
// itself needs menu_item_class.
void list_constructor(const lv_obj_class_t*, lv_obj_t* obj);
void list_destructor(const lv_obj_class_t*, lv_obj_t* obj);
void list_event(const lv_obj_class_t*, lv_event_t* e);
void row_event(const lv_obj_class_t*, lv_event_t* e);
void nav_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj);
void nav_bar_destructor(const lv_obj_class_t*, lv_obj_t* obj);

// Starts from a module class and swaps the base, so a row or part behaves as the plain LVGL
// object, image or label it derives from. The size must cover the base's own struct, since the
// base constructor writes to it.
constexpr lv_obj_class_t derived(const lv_obj_class_t* base, const char* name, uint32_t size, int32_t width,
                                 void (*event)(const lv_obj_class_t*, lv_event_t*) = nullptr) {
    lv_obj_class_t c = module_class(name, size, width, LV_SIZE_CONTENT, nullptr, nullptr, event);
    c.base_class = base;
    return c;
}

const lv_obj_class_t menu_class = module_class("widget-menu", sizeof(Menu), LV_PCT(100), LV_PCT(100),
                                               list_constructor, list_destructor, list_event);
const lv_obj_class_t submenu_class = module_class("widget-submenu", sizeof(Submenu), LV_PCT(100), LV_PCT(100),
                                                  list_constructor, list_destructor, list_event);
const lv_obj_class_t nav_bar_class = module_class("widget-nav-bar", sizeof(NavBar), LV_PCT(100), LV_SIZE_CONTENT,
                                                  nav_bar_constructor, nav_bar_destructor);
const lv_obj_class_t menu_item_class = derived(&lv_obj_class, "menu-item", sizeof(MenuItem), LV_PCT(100), row_event);
const lv_obj_class_t submenu_item_class =
    derived(&lv_obj_class, "submenu-item", sizeof(SubmenuItem), LV_PCT(100), row_event);
const lv_obj_class_t menu_icon_class = derived(&lv_image_class, "menu-icon", sizeof(lv_image_t), LV_SIZE_CONTENT);
const lv_obj_class_t menu_sublabel_class =
    derived(&lv_label_class, "menu-sublabel", sizeof(lv_label_t), LV_SIZE_CONTENT);
const lv_obj_class_t menu_arrow_class = derived(&lv_label_class, "menu-arrow", sizeof(lv_label_t), LV_SIZE_CONTENT);
const lv_obj_class_t submenu_cursor_class =
    derived(&lv_label_class, "submenu-cursor", sizeof(lv_label_t), LV_SIZE_CONTENT);

// Both steps are needed: the first allocates the object and links it to its parent, the second
// applies the theme and runs the constructors.
lv_obj_t* create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// A row's focus goes to its parts too, so the theme draws the whole row focused.
void row_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base class handles the event first, which also sets the row's own focused state and
    // scrolls it into view. Any result but OK means that the object may be gone, so it is not
    // touched again.
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    const lv_event_code_t code = lv_event_get_code(e);
    lv_obj_t* obj = lv_event_get_current_target_obj(e);
    // Both row classes share this handler, and the exact class tells which struct lies behind the
    // object.
    const bool menu_item = lv_obj_check_type(obj, &menu_item_class);
    if(code == LV_EVENT_DELETE) {
        if(menu_item) {
            MenuItem* item = reinterpret_cast<MenuItem*>(obj);
            item->icon = item->label = item->sub_label = item->arrow = nullptr;
        } else {
            SubmenuItem* item = reinterpret_cast<SubmenuItem*>(obj);
            item->cursor = item->label = nullptr;
        }
    }
    if(code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
    const bool focused = code == LV_EVENT_FOCUSED;
    if(menu_item) {
        MenuItem* item = reinterpret_cast<MenuItem*>(obj);
        module_set_state(item->icon, LV_STATE_FOCUSED, focused);
        module_set_state(item->sub_label, LV_STATE_FOCUSED, focused);
        module_set_state(item->arrow, LV_STATE_FOCUSED, focused);
        // The label gets no focused state from here; just its long mode changes, and only on the
        // front matrix.
        module_row_label_follow_focus(item->label, focused);
    } else {
        SubmenuItem* item = reinterpret_cast<SubmenuItem*>(obj);
        module_set_state(item->cursor, LV_STATE_FOCUSED, focused);
        module_row_label_follow_focus(item->label, focused);
    }
}

lv_group_t* group_of(lv_obj_t* list) {
    return reinterpret_cast<Menu*>(list)->group;  // Menu and Submenu share their layout
}

// Returns true for the keys a list handles, even if nothing came of it: the focus already at an
// end, an empty list, or a row with no callback. Other keys and other kinds of press return false.
bool list_feed(Widget* widget, const InputEvent* event) {
    if(event->type != InputTypeShort) return false;
    lv_group_t* group = group_of(&widget->base);
    switch(event->key) {
    case InputKeyUp:
        lv_group_focus_next(group);
        return true;
    case InputKeyDown:
        lv_group_focus_prev(group);
        return true;
    case InputKeyOk:
    case InputKeyStart:
        // An empty list has no focused row, so the key is taken without effect.
        if(lv_obj_t* row = lv_group_get_focused(group)) {
            if(lv_obj_check_type(row, &menu_item_class)) {
                MenuItem* item = reinterpret_cast<MenuItem*>(row);
                if(item->callback) item->callback(item->index, item->context);
            } else {
                SubmenuItem* item = reinterpret_cast<SubmenuItem*>(row);
                if(item->callback) item->callback(item->index, item->context);
            }
        }
        return true;
    default:
        return false;
    }
}

// Serves Menu and Submenu alike. The group is attached to no LVGL input device here; list_feed
// moves its focus.
void list_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<Menu*>(obj)->group = lv_group_create();
    // LVGL groups wrap around by default, which would carry the focus from one end of the list to
    // the other.
    lv_group_set_wrap(group_of(obj), false);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
}

void list_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // The rows are children and are deleted before this runs, each leaving the group as it goes,
    // so the group is empty by now.
    lv_group_delete(group_of(obj));
}

// The focused row comes into view at once.
void list_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) != LV_EVENT_SCROLL_BEGIN) return;
    // The event carries an animation only when the scroll is animated; a duration of 0 turns it
    // into a jump.
    if(lv_anim_t* anim = lv_event_get_scroll_anim(e)) lv_anim_set_duration(anim, 0);
}

lv_obj_t* row_begin(const lv_obj_class_t* class_p, lv_obj_t* list) {
    lv_obj_t* row = create(class_p, list);
    // LVGL objects are scrollable by default; without this a row with too wide a content could
    // scroll inside itself.
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    // Makes the list scroll to the row that gains the focus; list_event then takes the animation
    // out of that scroll.
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    return row;
}

// The order of creation is the order on screen: image, title, trail. All three start hidden, and
// the flex layout gives hidden children no room, so a new bar shows nothing until a setter or a
// push reveals a part.
void nav_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    NavBar* bar = reinterpret_cast<NavBar*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 3, LV_PART_MAIN);
    bar->header_image = lv_image_create(obj);
    lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
    for(lv_obj_t** label : {&bar->header_label, &bar->breadcrumbs_label}) {
        *label = lv_label_create(obj);
        lv_obj_set_style_text_font(*label, lv_theme_get_font_small(*label), LV_PART_MAIN);
        lv_obj_set_style_text_color(*label, lv_color_hex(nav_bar_grey), LV_PART_MAIN);
        lv_obj_add_flag(*label, LV_OBJ_FLAG_HIDDEN);
    }
    lv_obj_set_style_text_align(bar->header_label, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
    // Without recolouring, the colour marks that nav_bar_redraw writes would appear as plain text.
    lv_label_set_recolor(bar->breadcrumbs_label, true);
    bar->locations = static_cast<Locations*>(calloc(1, sizeof(Locations)));
    // Placement new makes the zeroed block a real vector; nav_bar_destructor mirrors it by running
    // the destructor by hand before free.
    new(bar->locations) Locations();
}

void nav_bar_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    NavBar* bar = reinterpret_cast<NavBar*>(obj);
    bar->locations->~Locations();
    free(bar->locations);
}

// ">  a  >  #FFFFFF b #": the last location white, the others in the label's grey.
void nav_bar_redraw(NavBar* bar) {
    if(bar->locations->empty()) {
        lv_obj_add_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
        return;
    }
    TavoString* text = tavo_string_alloc();
    // Stops before the last location, which gets its colour below. With three locations it runs
    // for 0 and 1; with one it does not run, and the text is just the white part.
    for(size_t i = 0; i + 1 < bar->locations->size(); i++) tavo_string_cat_printf(text, ">  %s  ", (*bar->locations)[i]);
    tavo_string_cat_printf(text, ">  #FFFFFF %s #", bar->locations->back());
    lv_label_set_text(bar->breadcrumbs_label, tavo_string_get_cstr(text));
    // The label made its own copy in lv_label_set_text, so the temporary string can go.
    tavo_string_free(text);
    lv_obj_remove_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

template <typename T>
T* list_alloc(const lv_obj_class_t* class_p, Widget* parent) {
    T* list = module_create<T>(class_p, parent);
    widget_set_input_feed_callback(&list->base, list_feed);
    return list;
}

}  // namespace

Menu* menu_alloc(Widget* parent) {
    return list_alloc<Menu>(&menu_class, parent);
}

void menu_free(Menu* menu) {
    lv_obj_delete(module_obj(menu));
}

// The label texts are copied by LVGL and may go after the call. The context is kept as a bare
// pointer and has to stay valid for as long as the row can be chosen; a null callback makes a row
// that does nothing.
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context) {
    tavo_check(menu && label && icon_source);
    MenuItem* item = reinterpret_cast<MenuItem*>(row_begin(&menu_item_class, &menu->base.base));
    item->icon = create(&menu_icon_class, &item->obj);
    lv_image_set_src(item->icon, icon_source);
    item->label = lv_label_create(&item->obj);
    // The text takes the spare width, which pushes the sub-text and the arrow to the far end of
    // the row.
    lv_obj_set_flex_grow(item->label, 1);
    lv_label_set_text(item->label, label);
    module_row_label_init(item->label);
    item->sub_label = create(&menu_sublabel_class, &item->obj);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_CLIP);
    item->arrow = create(&menu_arrow_class, &item->obj);
    if(sub_label) {
        lv_label_set_text(item->arrow, ">");
        lv_label_set_text(item->sub_label, sub_label);
    }
    // A null sub_label meets this test and the next, so both parts are hidden; "" meets only this
    // one and keeps the arrow; "On" meets neither.
    if(!sub_label || !sub_label[0]) lv_obj_add_flag(item->sub_label, LV_OBJ_FLAG_HIDDEN);
    if(!sub_label) lv_obj_add_flag(item->arrow, LV_OBJ_FLAG_HIDDEN);
    item->index = index;
    item->callback = callback;
    item->context = context;
    // Comes last because LVGL focuses the first object of a group as soon as it is added.
    // row_event then passes the focus to the parts, and a part made later would miss it.
    lv_group_add_obj(menu->group, &item->obj);
}

Submenu* submenu_alloc(Widget* parent) {
    return list_alloc<Submenu>(&submenu_class, parent);
}

void submenu_free(Submenu* submenu) {
    lv_obj_delete(module_obj(submenu));
}

void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context) {
    tavo_check(submenu && label);
    SubmenuItem* item = reinterpret_cast<SubmenuItem*>(row_begin(&submenu_item_class, &submenu->base.base));
    item->cursor = create(&submenu_cursor_class, &item->obj);
    lv_label_set_text(item->cursor, "▹");
    item->label = lv_label_create(&item->obj);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
    lv_label_set_text(item->label, label);
    // Has to follow the wrap mode set above: on the front matrix it replaces wrapping with
    // clipping to keep the row to one line.
    module_row_label_init(item->label);
    item->index = index;
    item->callback = callback;
    item->context = context;
    // Last for the same reason as in menu_add_item: the first row is focused at once and its parts
    // must exist.
    lv_group_add_obj(submenu->group, &item->obj);
}

NavBar* nav_bar_alloc(Widget* parent) {
    return module_create<NavBar>(&nav_bar_class, parent);
}

Widget* nav_bar_get_base(NavBar* bar) {
    tavo_check(bar);
    return &bar->base;
}

void nav_bar_set_header_image(NavBar* bar, const char* path) {
    tavo_check(bar);
    lv_image_set_src(bar->header_image, path);
    if(path)
        lv_obj_remove_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
    else
        lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
}

void nav_bar_set_header_text(NavBar* bar, const char* text) {
    tavo_check(bar);
    // LVGL takes a null text as a request to refresh the current one, so the empty string is what
    // clears an old title.
    lv_label_set_text(bar->header_label, text ? text : "");
    if(text)
        lv_obj_remove_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN);
    else
        lv_obj_add_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN);
}

void nav_bar_push_location(NavBar* bar, const char* name) {
    tavo_check(bar && name);
    // Each later push or pop reads all the kept names again to rebuild the trail, so a name must
    // stay valid until it is popped.
    bar->locations->push_back(name);
    nav_bar_redraw(bar);
}

void nav_bar_pop_location(NavBar* bar) {
    // Each pop needs an earlier push. After it the location before becomes the white one: with a
    // and b, popping leaves a white, and popping again hides the trail.
    tavo_check(bar && !bar->locations->empty());
    bar->locations->pop_back();
    nav_bar_redraw(bar);
}
