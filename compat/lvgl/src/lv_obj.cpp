// Objects: classes, the tree, flags and states, events, styles, layout, scrolling, groups, themes.
#include <cstring>

#include "lv_private.h"

namespace {

// New objects whose class asks for it join this group in lv_obj_class_init_obj. lv_group_delete
// clears the pointer when it deletes this very group.
lv_group_t* default_group;
lv_event_t* event_head;  // events being delivered, so that a deletion can mark them

constexpr int32_t SCROLL_ANIM_TIME_MIN = 200;
constexpr int32_t SCROLL_ANIM_TIME_MAX = 400;

// Only a screen carries the display pointer, so the walk goes to the root first. The result is
// null for a null object.
lv_display_t* disp_of(const lv_obj_t* obj) {
    const lv_obj_t* scr = lv_obj_get_screen(obj);
    return scr ? scr->screen_disp : nullptr;
}

// Requests a layout run without doing it: lv_obj_layout_display acts on the flag later, so many
// changes in a row cost one run.
void mark_dirty(const lv_obj_t* obj) {
    lv_display_t* d = obj ? disp_of(obj) : nullptr;
    if(d) d->layout_dirty = true;
}

}  // namespace

// ---- classes and the tree ----
static void obj_event(const lv_obj_class_t* class_p, lv_event_t* e);
static void obj_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

// Root of the class chain. Its null base_class ends the walks over constructors, destructors,
// event handlers and default sizes, and a class that leaves its default width or height at 0 gets
// the values given here through style_default.
const lv_obj_class_t lv_obj_class = {
    .base_class = nullptr,
    .constructor_cb = obj_constructor,
    .destructor_cb = nullptr,
    .event_cb = obj_event,
    .user_data = nullptr,
    .name = "obj",
    .width_def = LV_DPI_DEF,
    .height_def = LV_DPI_DEF,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Runs before the constructors of derived classes, which can therefore take away flags set here.
static void obj_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SNAPPABLE | LV_OBJ_FLAG_CLICK_FOCUSABLE | LV_OBJ_FLAG_SCROLLABLE |
                  LV_OBJ_FLAG_SCROLL_ELASTIC | LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_WITH_ARROW;
    // A screen has no parent to pass scrolling or gestures to, so it goes without these flags.
    if(obj->parent) obj->flags |= LV_OBJ_FLAG_PRESS_LOCK | LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_GESTURE_BUBBLE;
}

// Allocates and links the object but runs no constructor: lv_obj_class_init_obj must follow. The
// block has the class's instance_size and is zeroed, so a derived struct has to start with
// lv_obj_t and finds its own fields at zero.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    auto* obj = (lv_obj_t*)lv_malloc_zeroed(class_p->instance_size);
    LV_ASSERT_NULL(obj);
    obj->class_p = class_p;
    obj->parent = parent;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    obj->scroll_dir = LV_DIR_ALL;
    if(parent == nullptr) {
        // A screen belongs to the display that is the default at this moment and takes its full
        // resolution as its area. Without a default display the assertion fires.
        lv_display_t* d = lv_display_get_default();
        LV_ASSERT_NULL(d);
        obj->screen_disp = d;
        lv_area_set(&obj->coords, 0, 0, d->hor_res - 1, d->ver_res - 1);
        lv_display_add_screen(d, obj);
    } else {
        auto** arr = (lv_obj_t**)lv_realloc(parent->children, sizeof(lv_obj_t*) * (parent->child_cnt + 1));
        LV_ASSERT_NULL(arr);
        arr[parent->child_cnt++] = obj;
        parent->children = arr;
        // x2 = x1 - 1 gives an area of width 0 (the height likewise) at the parent's corner. The
        // real size comes from the first layout run.
        obj->coords.x1 = parent->coords.x1;
        obj->coords.y1 = parent->coords.y1;
        obj->coords.x2 = parent->coords.x1 - 1;
        obj->coords.y2 = parent->coords.y1 - 1;
    }
    return obj;
}

// Constructors run from the root class down to the object's own: for a chain base, middle, leaf
// they run in that order. During each one class_p names the level being built, while the class_p
// argument stays the final class throughout.
static void obj_construct(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    if(obj->class_p->base_class) {
        const lv_obj_class_t* original = obj->class_p;
        // The ancestor's constructor must not see the descendant's methods.
        obj->class_p = obj->class_p->base_class;
        obj_construct(class_p, obj);
        obj->class_p = original;
    }
    if(obj->class_p->constructor_cb) obj->class_p->constructor_cb(class_p, obj);
}

// Classes that say INHERIT defer to their nearest ancestor that decides; a chain that ends
// undecided counts as no.
static bool class_group_def(const lv_obj_class_t* c) {
    while(c && c->group_def == LV_OBJ_CLASS_GROUP_DEF_INHERIT) c = c->base_class;
    return c && c->group_def == LV_OBJ_CLASS_GROUP_DEF_TRUE;
}

void lv_obj_class_init_obj(lv_obj_t* obj) {
    mark_dirty(obj);
    // The theme comes before the constructors because lv_theme_apply first removes every style of
    // the object; run afterwards, it would wipe the styles a constructor has set.
    lv_theme_apply(obj);
    obj_construct(obj->class_p, obj);
    // Joining comes after construction, since the first member of a group is focused at once and
    // its handlers then run on this object.
    if(default_group && class_group_def(obj->class_p)) lv_group_add_obj(default_group, obj);
    if(obj->parent) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
        lv_obj_invalidate(obj);
    }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Runs from the object's own class up to the root, the reverse of construction, so a derived
// destructor still finds the state of its base intact.
static void obj_destruct(lv_obj_t* obj) {
    const lv_obj_class_t* c = obj->class_p;
    while(c) {
        if(c->destructor_cb) c->destructor_cb(c, obj);
        c = c->base_class;
    }
}

// Tears down an object and its subtree. The order matters: while events can still be sent to the
// object, its children, group, styles and callbacks must be in a usable state, and the memory goes
// last. With is_deleting set first, a nested lv_obj_delete on it returns at once and invalidation
// is skipped.
static void obj_delete_core(lv_obj_t* obj) {
    obj->is_deleting = 1;
    // Handlers still running for this object must stop touching it.
    for(lv_event_t* e = event_head; e; e = e->prev) {
        if(e->current_target == obj || e->original_target == obj) e->deleted = 1;
    }
    // Handlers of this event still see the children, the styles and the parent link.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    while(obj->child_cnt) obj_delete_core(obj->children[obj->child_cnt - 1]);
    // Animations hold the object as their variable. They go while it is whole, since
    // scroll_anim_deleted sends it one more event.
    lv_anim_delete(obj, nullptr);
    // Leaving the group can move the focus and send LV_EVENT_DEFOCUSED to this object, so it has
    // to happen before the styles and the event list are freed.
    if(obj->group) lv_group_remove_obj(obj);
    obj_destruct(obj);
    lv_obj_remove_style_all(obj);
    lv_event_list_free(&obj->event_list);
    lv_free(obj->children);
    lv_obj_t* parent = obj->parent;
    if(parent) {
        // Taking the entry out of the parent's array is also what ends the parent's own loop over
        // its children. With 4 children and i = 1, the last 2 pointers move down by one.
        for(uint32_t i = 0; i < parent->child_cnt; i++) {
            if(parent->children[i] == obj) {
                memmove(&parent->children[i], &parent->children[i + 1], sizeof(lv_obj_t*) * (parent->child_cnt - i - 1));
                parent->child_cnt--;
                break;
            }
        }
    } else if(obj->screen_disp) {
        lv_display_remove_screen(obj->screen_disp, obj);
    }
    lv_free(obj);
}

void lv_obj_delete(lv_obj_t* obj) {
    if(obj == nullptr || obj->is_deleting) return;
    // The redraw and layout requests come first: lv_obj_invalidate ignores an object marked as
    // deleting, and both need the path up to the display.
    lv_obj_invalidate(obj);
    mark_dirty(obj);
    lv_obj_t* parent = obj->parent;
    obj_delete_core(obj);
    // The parameter is null because the child no longer exists.
    if(parent) lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
}

void lv_obj_clean(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    while(obj->child_cnt) lv_obj_delete(obj->children[obj->child_cnt - 1]);
}

// Reads the object itself, so it tells a live object from one in the middle of its deletion; the
// pointer must still refer to allocated memory.
bool lv_obj_is_valid(const lv_obj_t* obj) {
    return obj != nullptr && !obj->is_deleting;
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) {
    return obj ? obj->parent : nullptr;
}

// Negative indices count from the end: with 3 children, -1 gives index 2, while -4 stays negative
// and gives null.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    int32_t cnt = (int32_t)obj->child_cnt;
    if(idx < 0) idx += cnt;
    return idx >= 0 && idx < cnt ? obj->children[idx] : nullptr;
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
    return obj ? obj->child_cnt : 0;
}

int32_t lv_obj_get_index(const lv_obj_t* obj) {
    if(obj->parent == nullptr) return -1;
    for(uint32_t i = 0; i < obj->parent->child_cnt; i++) {
        if(obj->parent->children[i] == obj) return (int32_t)i;
    }
    return -1;
}

// Shifts the siblings between the two places by one and drops the object into the gap. For A B C
// D, moving A to 2 gives B C A D, and moving D to 1 gives A D B C. Negative indices count from the
// end; an index out of range, the current one, or a screen changes nothing.
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index) {
    lv_obj_t* parent = obj->parent;
    if(parent == nullptr) return;
    const int32_t cnt = (int32_t)parent->child_cnt;
    if(index < 0) index += cnt;
    const int32_t old = lv_obj_get_index(obj);
    if(index < 0 || index >= cnt || index == old) return;
    lv_obj_t** children = parent->children;
    if(index > old) {
        memmove(&children[old], &children[old + 1], sizeof(lv_obj_t*) * (size_t)(index - old));
    } else {
        memmove(&children[index + 1], &children[index], sizeof(lv_obj_t*) * (size_t)(old - index));
    }
    children[index] = obj;
    lv_obj_invalidate(obj);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
}

// A screen is its own result.
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    while(obj && obj->parent) obj = obj->parent;
    return (lv_obj_t*)obj;
}

lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    return disp_of(obj);
}

// True for the object's class and for each of its ancestors, whereas lv_obj_check_type wants the
// exact class.
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        if(c == class_p) return true;
    }
    return false;
}

bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    return obj && obj->class_p == class_p;
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) {
    return obj->class_p;
}
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) {
    obj->user_data = user_data;
}
void* lv_obj_get_user_data(lv_obj_t* obj) {
    return obj->user_data;
}

// ---- flags and states ----
void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_hidden = obj->flags & LV_OBJ_FLAG_HIDDEN;
    // The area is invalidated while the object still counts as visible; with the flag set,
    // obj_visible_area would reject it and the old pixels would stay. lv_obj_remove_flag does it
    // the other way round for the same reason.
    if((f & LV_OBJ_FLAG_HIDDEN) && !was_hidden) lv_obj_invalidate(obj);
    obj->flags |= f;
    // These flags take an object out of its parent's flex layout or content size, so siblings and
    // parent may need new places.
    if(f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) mark_dirty(obj);
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_hidden = obj->flags & LV_OBJ_FLAG_HIDDEN;
    obj->flags &= ~f;
    if((f & LV_OBJ_FLAG_HIDDEN) && was_hidden) lv_obj_invalidate(obj);
    if(f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) mark_dirty(obj);
}

void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    v ? lv_obj_add_flag(obj, f) : lv_obj_remove_flag(obj, f);
}

bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) {
    // All requested bits must be set; lv_obj_has_state below is content with one.
    return (obj->flags & f) == f;
}

// A state selects which styles apply, so a change can alter both look and size. Setting the state
// it already has sends no event and causes no redraw.
static void obj_set_state(lv_obj_t* obj, lv_state_t state) {
    if(obj->state == state) return;
    obj->state = state;
    lv_obj_invalidate(obj);
    mark_dirty(obj);
    lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr);
}

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    obj_set_state(obj, obj->state | state);
}
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) {
    obj_set_state(obj, obj->state & ~state);
}
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v) {
    v ? lv_obj_add_state(obj, state) : lv_obj_remove_state(obj, state);
}
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) {
    return (obj->state & state) != 0;
}
lv_state_t lv_obj_get_state(const lv_obj_t* obj) {
    return obj->state;
}

// ---- events ----
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data) {
    lv_event_dsc_t* dsc = nullptr;
    lv_event_list_add(&obj->event_list, event_cb, filter, user_data, &dsc);
    return dsc;
}

bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb) {
    return lv_event_list_remove(&obj->event_list, event_cb);
}

// Passes an event up the class chain. With a null class_p it starts at the object's own class; a
// class handler passes its own class to reach the next ancestor that has a handler.
// LV_RESULT_INVALID means the object was deleted on the way and must not be touched again.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    const lv_obj_class_t* base = class_p ? class_p->base_class : ((lv_obj_t*)e->current_target)->class_p;
    while(base && base->event_cb == nullptr) base = base->base_class;
    if(base == nullptr) return LV_RESULT_OK;
    // A class handler has no user data of its own, so the value left by an earlier callback is
    // cleared.
    e->user_data = nullptr;
    base->event_cb(base, e);
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

// Delivers to one object in three steps: callbacks selected by true, then the class handlers, then
// the callbacks selected by false. A handler can stop the sequence or delete the target, so each
// result is checked before `target` is read again.
static lv_result_t event_send_core(lv_event_t* e) {
    auto* target = (lv_obj_t*)e->current_target;
    lv_result_t res = lv_event_list_send(&target->event_list, e, true);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    res = lv_obj_event_base(nullptr, e);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    res = lv_event_list_send(&target->event_list, e, false);
    if(res != LV_RESULT_OK) return res;
    // On the way up only current_target changes; original_target keeps the object where the event
    // began. The parent then goes through the same three steps.
    if(!e->stop_bubbling && (target->flags & LV_OBJ_FLAG_EVENT_BUBBLE) && target->parent) {
        e->current_target = target->parent;
        return event_send_core(e);
    }
    return res;
}

// The event lives on this stack frame and is linked into event_head for the time of delivery.
// Nested sends form a chain through prev, which obj_delete_core walks to mark the events of a
// dying object. There must be no return between linking and unlinking, or the head would point
// into a dead frame.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param) {
    if(obj == nullptr) return LV_RESULT_OK;
    lv_event_t e{};
    e.current_target = obj;
    e.original_target = obj;
    e.code = event_code;
    e.param = param;
    e.prev = event_head;
    event_head = &e;
    lv_result_t res = event_send_core(&e);
    event_head = e.prev;
    // A deletion outranks the result of the handlers, so a caller can tell from this value whether
    // the object still exists.
    return e.deleted ? LV_RESULT_INVALID : res;
}

// ---- styles ----
void lv_style_init(lv_style_t* style) {
    // Overwrites the fields without freeing them: a style that already holds properties goes
    // through lv_style_reset instead.
    memset(style, 0, sizeof(*style));
}

void lv_style_reset(lv_style_t* style) {
    lv_free(style->props);
    lv_style_init(style);
}

// Each property appears at most once: a known one is updated in place, a new one extends the array
// by one entry. Nobody is notified here; objects that share the style learn of it through
// lv_obj_report_style_change.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    for(uint16_t i = 0; i < style->prop_cnt; i++) {
        if(style->props[i].prop == prop) {
            style->props[i].value = value;
            return;
        }
    }
    auto* p = (lv_style_entry_t*)lv_realloc(style->props, sizeof(lv_style_entry_t) * (style->prop_cnt + 1));
    LV_ASSERT_NULL(p);
    p[style->prop_cnt].prop = (uint8_t)prop;
    p[style->prop_cnt].value = value;
    style->props = p;
    style->prop_cnt++;
}

// The value is written only when the result is true.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    for(uint16_t i = 0; i < style->prop_cnt; i++) {
        if(style->props[i].prop == prop) {
            *value = style->props[i].value;
            return true;
        }
    }
    return false;
}

bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
    for(uint16_t i = 0; i < style->prop_cnt; i++) {
        if(style->props[i].prop == prop) {
            // The last entry fills the hole. Order carries no meaning within a style, since each
            // property occurs once. The array keeps its size.
            style->props[i] = style->props[style->prop_cnt - 1];
            style->prop_cnt--;
            return true;
        }
    }
    return false;
}

// Text properties pass from parent to child. The answer steers both the lookup in
// lv_obj_get_style_prop and how far a local change is announced.
bool lv_style_prop_is_inheritable(lv_style_prop_t prop) {
    switch(prop) {
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_TEXT_FONT:
        case LV_STYLE_TEXT_LETTER_SPACE:
        case LV_STYLE_TEXT_LINE_SPACE:
        case LV_STYLE_TEXT_ALIGN: return true;
        default: return false;
    }
}

// Invalidates the area the object covers now; the layout run adds the old and new areas if its
// size or place changes.
static void style_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    mark_dirty(obj);
    lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr);
}

// Descendants are told too, because they may inherit what has changed.
static void style_changed_tree(lv_obj_t* obj) {
    style_changed(obj);
    for(uint32_t i = 0; i < obj->child_cnt; i++) style_changed_tree(obj->children[i]);
}

void lv_obj_add_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector) {
    // A later shared style outranks earlier ones; local styles stay in front.
    uint32_t at = 0;
    while(at < obj->style_cnt && obj->styles[at].is_local) at++;
    // With local style L and shared styles A and B in the list, adding C gives L C A B. The order
    // decides between equal states in style_lookup. Only the pointer is stored, so a shared style
    // must live for as long as it is attached.
    auto* arr = (lv_obj_style_t*)lv_realloc(obj->styles, sizeof(lv_obj_style_t) * (obj->style_cnt + 1));
    LV_ASSERT_NULL(arr);
    memmove(&arr[at + 1], &arr[at], sizeof(lv_obj_style_t) * (obj->style_cnt - at));
    arr[at] = lv_obj_style_t{style, selector, 0};
    obj->styles = arr;
    obj->style_cnt++;
    style_changed_tree(obj);
}

// The part and the state of a selector match separately; LV_PART_ANY and LV_STATE_ANY match any.
static bool selector_matches(lv_style_selector_t wanted, lv_style_selector_t actual) {
    // A selector holds the state in its low 16 bits and the part in the 8 bits above.
    lv_part_t part = wanted & 0xFF0000, part_act = actual & 0xFF0000;
    lv_state_t state = (lv_state_t)(wanted & 0xFFFF), state_act = (lv_state_t)(actual & 0xFFFF);
    return (part == LV_PART_ANY || part == part_act) && (state == LV_STATE_ANY || state == state_act);
}

bool lv_obj_remove_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector) {
    bool removed = false;
    uint32_t i = 0;
    while(i < obj->style_cnt) {
        lv_obj_style_t& s = obj->styles[i];
        // Without a style, local styles that match go too.
        if((style == nullptr || s.style == style) && selector_matches(selector, s.selector)) {
            // The object allocated its local styles itself in lv_obj_set_local_style_prop and
            // frees them here. A shared style is merely detached.
            if(s.is_local) {
                lv_style_reset(s.style);
                lv_free(s.style);
            }
            // The next entry slides into slot i, which is why i advances only when nothing was
            // removed.
            memmove(&obj->styles[i], &obj->styles[i + 1], sizeof(lv_obj_style_t) * (obj->style_cnt - i - 1));
            obj->style_cnt--;
            removed = true;
        } else {
            i++;
        }
    }
    if(removed) style_changed_tree(obj);
    return removed;
}

void lv_obj_remove_style_all(lv_obj_t* obj) {
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        if(obj->styles[i].is_local) {
            lv_style_reset(obj->styles[i].style);
            lv_free(obj->styles[i].style);
        }
    }
    lv_free(obj->styles);
    obj->styles = nullptr;
    obj->style_cnt = 0;
    // During deletion nobody is notified, since the object's children and handlers are already
    // gone or going.
    if(!obj->is_deleting) style_changed_tree(obj);
}

// One match is enough to announce the object and its whole subtree, hence the break. The descent
// goes on below it, so a descendant that uses the style itself is announced again. A null style
// matches each attached style.
static void report_style_tree(lv_obj_t* obj, lv_style_t* style) {
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        if(style == nullptr || obj->styles[i].style == style) {
            style_changed_tree(obj);
            break;
        }
    }
    for(uint32_t i = 0; i < obj->child_cnt; i++) report_style_tree(obj->children[i], style);
}

void lv_obj_report_style_change(lv_style_t* style) {
    // A shared style may be in use on any screen, loaded or not, so the search covers the screens
    // of each display.
    for(lv_display_t* d = lv_display_get_next(nullptr); d; d = lv_display_get_next(d)) {
        for(uint32_t i = 0; i < d->screen_cnt; i++) report_style_tree(d->screens[i], style);
    }
}

// Keeps one local style per selector, created at the first property set for it. Later calls with
// the same selector add to it or update it.
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector) {
    lv_style_t* style = nullptr;
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        if(obj->styles[i].is_local && obj->styles[i].selector == selector) style = obj->styles[i].style;
    }
    if(style == nullptr) {
        style = (lv_style_t*)lv_malloc(sizeof(lv_style_t));
        LV_ASSERT_NULL(style);
        lv_style_init(style);
        auto* arr = (lv_obj_style_t*)lv_realloc(obj->styles, sizeof(lv_obj_style_t) * (obj->style_cnt + 1));
        LV_ASSERT_NULL(arr);
        memmove(&arr[1], &arr[0], sizeof(lv_obj_style_t) * obj->style_cnt);
        // The front place lets a local style win over a shared one with the same selector.
        arr[0] = lv_obj_style_t{style, selector, 1};
        obj->styles = arr;
        obj->style_cnt++;
    }
    lv_style_set_prop(style, prop, value);
    lv_style_prop_is_inheritable(prop) ? style_changed_tree(obj) : style_changed(obj);
}

// The best candidate: an exact state match wins, else the highest matching state value.
static bool style_lookup(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t* out) {
    // The weight is the highest state value matched so far; -1 means none yet, so even the default
    // state 0 is accepted.
    int32_t weight = -1;
    lv_state_t inv = (lv_state_t)~obj->state;
    for(uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t& s = obj->styles[i];
        if((s.selector & 0xFF0000) != part) continue;
        lv_state_t st = (lv_state_t)(s.selector & 0xFFFF);
        // A selector that asks for a state the object lacks is out. With object state 0x21,
        // entries for 0x00, 0x01 and 0x20 all qualify and 0x20 wins; an entry for 0x02 does not.
        if(st & inv) continue;
        // On equal states the earlier entry stays, which makes local styles and later added shared
        // styles win. A shared style for a higher state still beats a local one for the default
        // state.
        if((int32_t)st <= weight) continue;
        lv_style_value_t v;
        // A style without the property does not raise the weight, so a less specific style can
        // still supply it.
        if(!lv_style_get_prop(s.style, prop, &v)) continue;
        *out = v;
        if(st == obj->state) return true;
        weight = st;
    }
    return weight >= 0;
}

static lv_style_value_t style_default(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v{};
    switch(prop) {
        case LV_STYLE_WIDTH:
        case LV_STYLE_HEIGHT: {
            // Parts other than the main one have size 0 by default. This is why draw_scrollbar
            // draws nothing until a style gives the scrollbar part a width.
            if(part != LV_PART_MAIN) break;
            const lv_obj_class_t* c = obj->class_p;
            while(c && (prop == LV_STYLE_WIDTH ? c->width_def : c->height_def) == 0) c = c->base_class;
            // The size comes from the nearest class with a non-zero default. Properties not listed
            // in this switch come out as zero or null.
            v.num = c ? (prop == LV_STYLE_WIDTH ? c->width_def : c->height_def) : 0;
            break;
        }
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MAX_HEIGHT: v.num = LV_COORD_MAX; break;
        case LV_STYLE_BG_COLOR: v.color = lv_color_white(); break;
        case LV_STYLE_BG_GRAD_STOP:
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_IMAGE_OPA:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_OPA: v.num = 255; break;
        case LV_STYLE_BORDER_SIDE: v.num = LV_BORDER_SIDE_FULL; break;
        case LV_STYLE_TEXT_FONT: v.ptr = lv_font_get_default(); break;
        default: break;
    }
    return v;
}

// Searches the object and, for inherited properties, its ancestors. The order for a part is: that
// part, the object's main part, then the main part of each ancestor. A property that does not
// inherit ends after the first lookup.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    const lv_obj_t* cur = obj;
    lv_part_t own_part = part;
    lv_style_value_t v;
    bool inherit = lv_style_prop_is_inheritable(prop);
    while(cur) {
        if(style_lookup(cur, part, prop, &v)) return v;
        if(!inherit) break;
        // An inherited property of another part comes from the object's own main part first.
        if(part != LV_PART_MAIN) {
            part = LV_PART_MAIN;
            continue;
        }
        cur = cur->parent;
    }
    // `part` may have been changed to the main part on the way, so the default is asked for with
    // the part first requested.
    return style_default(obj, own_part, prop);
}

// Multiplies the opacity of the part with that of the object's ancestors. Two levels of 128 give
// 255 * 128 >> 8 = 127, then 127 * 128 >> 8 = 63. One level that is nearly transparent ends the
// walk.
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part) {
    uint32_t opa_final = LV_OPA_COVER;
    const lv_obj_t* cur = obj;
    while(cur) {
        lv_opa_t o = lv_obj_get_style_opa(cur, part);
        if(o <= LV_OPA_MIN) return LV_OPA_TRANSP;
        // Near-full values are left out of the product, since the shift would lose a little at
        // each level: 255 * 255 >> 8 is already 254.
        if(o < LV_OPA_MAX) opa_final = (opa_final * o) >> 8;
        // Beyond the requested part itself, the main part of each ancestor counts.
        part = LV_PART_MAIN;
        cur = cur->parent;
    }
    if(opa_final <= LV_OPA_MIN) return LV_OPA_TRANSP;
    if(opa_final >= LV_OPA_MAX) return LV_OPA_COVER;
    return (lv_opa_t)opa_final;
}

// ---- position and size ----
void lv_obj_set_x(lv_obj_t* obj, int32_t x) { lv_obj_set_style_x(obj, x, 0); }
void lv_obj_set_y(lv_obj_t* obj, int32_t y) { lv_obj_set_style_y(obj, y, 0); }
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) {
    // While w_layout is set, resolve_dim keeps the width that flex grow gave. Clearing it lets the
    // width set here take effect, unless the object still has a grow value. lv_obj_set_height does
    // the same for the other axis.
    obj->w_layout = 0;
    lv_obj_set_style_width(obj, w, 0);
}
void lv_obj_set_height(lv_obj_t* obj, int32_t h) {
    obj->h_layout = 0;
    lv_obj_set_style_height(obj, h, 0);
}
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) { lv_obj_set_style_align(obj, align, 0); }
// The position is stored as an offset from the anchor in the parent, so the object keeps its
// alignment when the parent changes size; lv_obj_align_to fixes a place once.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}
void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) { lv_obj_set_style_layout(obj, (uint16_t)layout, 0); }
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) { mark_dirty(obj); }

void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, 0);
    // Choosing a flow also turns the flex layout on.
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, 0);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) {
    lv_obj_set_style_flex_grow(obj, grow, 0);
    if(obj->parent) mark_dirty(obj);
}

int32_t lv_obj_get_width(const lv_obj_t* obj) { return lv_area_get_width(&obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t* obj) { return lv_area_get_height(&obj->coords); }
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) { *coords = obj->coords; }

void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area) {
    // The border takes space inside the object, just like padding. On a small object the result
    // can be inverted.
    int32_t bw = lv_obj_get_style_border_width(obj, LV_PART_MAIN);
    *area = obj->coords;
    area->x1 += lv_obj_get_style_pad_left(obj, LV_PART_MAIN) + bw;
    area->x2 -= lv_obj_get_style_pad_right(obj, LV_PART_MAIN) + bw;
    area->y1 += lv_obj_get_style_pad_top(obj, LV_PART_MAIN) + bw;
    area->y2 -= lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN) + bw;
}
int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    lv_area_t a;
    lv_obj_get_content_coords(obj, &a);
    // Width 10 with 8 of padding on each side and a border of 1 would give -8; callers get 0.
    return LV_MAX(0, lv_area_get_width(&a));
}
int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    lv_area_t a;
    lv_obj_get_content_coords(obj, &a);
    return LV_MAX(0, lv_area_get_height(&a));
}

int32_t lv_obj_get_x(const lv_obj_t* obj) {
    if(obj->parent == nullptr) return obj->coords.x1;
    // Undoes what parent_content_origin adds, and so gives the position inside the parent's
    // content, whatever the scroll. With child x1 30, parent x1 10, scroll 5, padding 8 and border
    // 2 the result is 30 - 10 + 5 - 8 - 2 = 15. It is the laid-out place, including alignment and
    // translation, not the x style.
    return obj->coords.x1 - obj->parent->coords.x1 + obj->parent->scroll_x -
           lv_obj_get_style_pad_left(obj->parent, 0) - lv_obj_get_style_border_width(obj->parent, 0);
}
int32_t lv_obj_get_y(const lv_obj_t* obj) {
    if(obj->parent == nullptr) return obj->coords.y1;
    return obj->coords.y1 - obj->parent->coords.y1 + obj->parent->scroll_y -
           lv_obj_get_style_pad_top(obj->parent, 0) - lv_obj_get_style_border_width(obj->parent, 0);
}

// Asks the class and the callbacks how much room the object's own content, such as text, needs. It
// stays 0 by 0 when no handler fills it in.
static lv_point_t self_size(const lv_obj_t* obj) {
    lv_point_t p{0, 0};
    lv_obj_send_event((lv_obj_t*)obj, LV_EVENT_GET_SELF_SIZE, &p);
    return p;
}
int32_t lv_obj_get_self_width(const lv_obj_t* obj) { return self_size(obj).x; }
int32_t lv_obj_get_self_height(const lv_obj_t* obj) { return self_size(obj).y; }
// Only requests a layout run; the new size is measured there.
bool lv_obj_refresh_self_size(lv_obj_t* obj) {
    mark_dirty(obj);
    return true;
}

// Tells who places the object: true means flex_apply, false means refr_pos. Hidden, floating and
// ignoring children take no room in the flex track.
bool lv_obj_is_layout_positioned(const lv_obj_t* obj) {
    if(obj->flags & (LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) return false;
    return obj->parent && lv_obj_get_style_layout(obj->parent, 0) == LV_LAYOUT_FLEX;
}

// Percentages refer to the parent's content area: 50 percent of 200 is 100. Plain pixel values
// pass through, and a screen has nothing to refer to, so it gets 0.
int32_t lv_obj_resolve_size(const lv_obj_t* obj, int32_t v, bool horizontal) {
    if(!LV_COORD_IS_PCT(v)) return v;
    if(obj->parent == nullptr) return 0;
    int32_t base = horizontal ? lv_obj_get_content_width(obj->parent) : lv_obj_get_content_height(obj->parent);
    return base * LV_COORD_GET_PCT(v) / 100;
}

// Width or height the children and the object's own content need.
static int32_t calc_content(const lv_obj_t* obj, bool hor) {
    int32_t bw = lv_obj_get_style_border_width(obj, 0);
    int32_t space1 = (hor ? lv_obj_get_style_pad_left(obj, 0) : lv_obj_get_style_pad_top(obj, 0)) + bw;
    int32_t space2 = (hor ? lv_obj_get_style_pad_right(obj, 0) : lv_obj_get_style_pad_bottom(obj, 0)) + bw;
    lv_point_t self = self_size(obj);
    int32_t self_s = (hor ? self.x : self.y) + space1 + space2;
    // This value marks that no child has counted yet, in which case the object's own content alone
    // decides.
    int32_t child_res = LV_COORD_MIN;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if(c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        int32_t margin2 = hor ? lv_obj_get_style_margin_right(c, 0) : lv_obj_get_style_margin_bottom(c, 0);
        int32_t ext = LV_COORD_MIN;
        lv_align_t align = lv_obj_get_style_align(c, 0);
        bool start_aligned = hor ? (align == LV_ALIGN_DEFAULT || align == LV_ALIGN_TOP_LEFT ||
                                    align == LV_ALIGN_BOTTOM_LEFT || align == LV_ALIGN_LEFT_MID)
                                 : (align == LV_ALIGN_DEFAULT || align == LV_ALIGN_TOP_LEFT ||
                                    align == LV_ALIGN_TOP_MID || align == LV_ALIGN_TOP_RIGHT);
        // These children start at a fixed place, so their current far edge says how much room they
        // need. The scroll is added back so that scrolling does not change the size. For an object
        // at x1 100 and a child ending at x2 149, the extent is 50.
        if(lv_obj_is_layout_positioned(c) || start_aligned) {
            ext = hor ? c->coords.x2 + obj->scroll_x - obj->coords.x1 + 1 : c->coords.y2 + obj->scroll_y - obj->coords.y1 + 1;
            ext += margin2;
        } else if((hor ? lv_obj_get_style_x(c, 0) : lv_obj_get_style_y(c, 0)) == 0) {
            // Centred or end-aligned children count only with a zero offset, to avoid a loop.
            ext = space1 + (hor ? lv_obj_get_width(c) : lv_obj_get_height(c)) + margin2;
        }
        child_res = LV_MAX(child_res, ext);
    }
    if(child_res == LV_COORD_MIN) return self_s;
    // The extents of the children already include the leading padding and border, so just the
    // trailing side is added.
    return LV_MAX(child_res + space2, self_s);
}

// Coordinates are absolute on the display, so a move has to be applied to each descendant.
static void move_subtree(lv_obj_t* obj, int32_t dx, int32_t dy) {
    lv_area_move(&obj->coords, dx, dy);
    for(uint32_t i = 0; i < obj->child_cnt; i++) move_subtree(obj->children[i], dx, dy);
}

// Moves the object with its subtree and tells whether it moved. The area is invalidated at the old
// and at the new place; layout_pass does that itself and has refr_pos pass false.
static bool obj_move_to(lv_obj_t* obj, int32_t x1, int32_t y1, bool invalidate = true) {
    int32_t dx = x1 - obj->coords.x1, dy = y1 - obj->coords.y1;
    if(dx == 0 && dy == 0) return false;
    if(invalidate) lv_obj_invalidate(obj);
    move_subtree(obj, dx, dy);
    if(invalidate) lv_obj_invalidate(obj);
    return true;
}

static bool obj_set_size_px(lv_obj_t* obj, int32_t w, int32_t h, bool invalidate = true) {
    if(lv_obj_get_width(obj) == w && lv_obj_get_height(obj) == h) return false;
    lv_area_t old = obj->coords;
    if(invalidate) lv_obj_invalidate(obj);
    obj->coords.x2 = obj->coords.x1 + w - 1;
    obj->coords.y2 = obj->coords.y1 + h - 1;
    if(invalidate) lv_obj_invalidate(obj);
    // Handlers receive the old area; the object already has its new coordinates.
    lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, &old);
    return true;
}

// The size has one of three sources: the share flex grow gave, the content, or the style in pixels
// or percent.
static int32_t resolve_dim(lv_obj_t* obj, bool hor) {
    int32_t set = hor ? lv_obj_get_style_width(obj, 0) : lv_obj_get_style_height(obj, 0);
    int32_t v;
    if(hor ? obj->w_layout : obj->h_layout)
        v = hor ? lv_obj_get_width(obj) : lv_obj_get_height(obj);
    else if(set == LV_SIZE_CONTENT)
        v = calc_content(obj, hor);
    else
        v = lv_obj_resolve_size(obj, set, hor);
    int32_t mn = lv_obj_resolve_size(obj, hor ? lv_obj_get_style_min_width(obj, 0) : lv_obj_get_style_min_height(obj, 0), hor);
    int32_t mx = lv_obj_resolve_size(obj, hor ? lv_obj_get_style_max_width(obj, 0) : lv_obj_get_style_max_height(obj, 0), hor);
    // The minimum is applied last and wins over the maximum: v = 50 with max 40 and min 60 gives
    // 60.
    return LV_MAX(0, LV_MAX(mn, LV_MIN(v, mx)));
}

static bool refr_size(lv_obj_t* obj) {
    // Screens keep the size of their display.
    if(obj->parent == nullptr) return false;
    lv_area_t old = obj->coords;
    int32_t w = resolve_dim(obj, true);
    // The height may depend on the width (wrapped text), so it is resolved at the new width.
    obj->coords.x2 = obj->coords.x1 + w - 1;
    int32_t h = resolve_dim(obj, false);
    // The old area goes back first, because obj_set_size_px compares with it and hands it to the
    // LV_EVENT_SIZE_CHANGED handlers.
    obj->coords = old;
    return obj_set_size_px(obj, w, h, false);
}

// Gives the point where a child at position 0, 0 lies. The scroll is subtracted, so children
// placed by a layout run stay where scrolling has moved them.
static void parent_content_origin(const lv_obj_t* parent, int32_t* x, int32_t* y) {
    int32_t bw = lv_obj_get_style_border_width(parent, 0);
    *x = parent->coords.x1 + lv_obj_get_style_pad_left(parent, 0) + bw - parent->scroll_x;
    *y = parent->coords.y1 + lv_obj_get_style_pad_top(parent, 0) + bw - parent->scroll_y;
}

// Adds the offset of the anchor to x and y, so values already in them act as offsets from it. Top
// left and the default add nothing. Each half is rounded by itself: pw = 101 and w = 50 give 50 -
// 25 = 25.
static void align_offset(lv_align_t align, int32_t pw, int32_t ph, int32_t w, int32_t h, int32_t* x, int32_t* y) {
    switch(align) {
        case LV_ALIGN_TOP_MID: *x += pw / 2 - w / 2; break;
        case LV_ALIGN_TOP_RIGHT: *x += pw - w; break;
        case LV_ALIGN_LEFT_MID: *y += ph / 2 - h / 2; break;
        case LV_ALIGN_BOTTOM_LEFT: *y += ph - h; break;
        case LV_ALIGN_BOTTOM_MID: *x += pw / 2 - w / 2; *y += ph - h; break;
        case LV_ALIGN_BOTTOM_RIGHT: *x += pw - w; *y += ph - h; break;
        case LV_ALIGN_RIGHT_MID: *x += pw - w; *y += ph / 2 - h / 2; break;
        case LV_ALIGN_CENTER: *x += pw / 2 - w / 2; *y += ph / 2 - h / 2; break;
        default: break;
    }
}

// Needs the object's final size and the parent's, since alignment depends on both; layout_pass
// therefore calls it after refr_size.
static bool refr_pos(lv_obj_t* obj) {
    lv_obj_t* parent = obj->parent;
    if(parent == nullptr || lv_obj_is_layout_positioned(obj)) return false;
    int32_t x = lv_obj_resolve_size(obj, lv_obj_get_style_x(obj, 0), true);
    int32_t y = lv_obj_resolve_size(obj, lv_obj_get_style_y(obj, 0), false);
    align_offset(lv_obj_get_style_align(obj, 0), lv_obj_get_content_width(parent), lv_obj_get_content_height(parent),
                 lv_obj_get_width(obj), lv_obj_get_height(obj), &x, &y);
    int32_t ox, oy;
    parent_content_origin(parent, &ox, &oy);
    // The translation is added after alignment and does not change the stored x and y.
    return obj_move_to(obj, ox + x + lv_obj_get_style_translate_x(obj, 0), oy + y + lv_obj_get_style_translate_y(obj, 0),
                       false);
}

// Shares the free space before and between items; the gap it returns comes on top of the styled
// gap. With 300 available, 200 used and 3 items: BETWEEN gives gap 50; EVENLY gap 25 and start 25;
// AROUND gap 33 and start 16. When the content is too large, CENTER and END start at a negative
// position.
static void place_content(lv_flex_align_t place, int32_t max_size, int32_t content_size, int32_t item_cnt,
                          int32_t* start_pos, int32_t* gap) {
    // A single item has no neighbours to spread from, and BETWEEN would divide by item_cnt - 1 =
    // 0.
    if(item_cnt <= 1 && place >= LV_FLEX_ALIGN_SPACE_EVENLY) place = LV_FLEX_ALIGN_CENTER;
    switch(place) {
        case LV_FLEX_ALIGN_CENTER: *gap = 0; *start_pos += (max_size - content_size) / 2; break;
        case LV_FLEX_ALIGN_END: *gap = 0; *start_pos += max_size - content_size; break;
        case LV_FLEX_ALIGN_SPACE_BETWEEN: *gap = (max_size - content_size) / (item_cnt - 1); break;
        case LV_FLEX_ALIGN_SPACE_AROUND:
            *gap += (max_size - content_size) / item_cnt;
            *start_pos += *gap / 2;
            break;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
            *gap = (max_size - content_size) / (item_cnt + 1);
            *start_pos += *gap;
            break;
        default: *gap = 0; break;
    }
}

// Margins are sorted by axis once, so the arithmetic in flex_apply is the same for rows and
// columns.
struct FlexItem {
    lv_obj_t* obj;
    int32_t m1, m2;  // margins before and after on the main axis
    int32_t c1, c2;  // margins on the cross axis
};

// Places the flex children of a container on one track and returns whether anything moved or
// changed size. The work goes in stages: collect the items, hand out the space for growing,
// measure the track, then position. The items' own sizes must already be resolved, which
// layout_pass ensures by visiting children first.
static bool flex_apply(lv_obj_t* cont) {
    uint32_t flow = lv_obj_get_style_flex_flow(cont, 0);
    bool row = !(flow & LV_FLEX_COLUMN), rev = flow & LV_FLEX_REVERSE;
    int32_t gap = row ? lv_obj_get_style_pad_column(cont, 0) : lv_obj_get_style_pad_row(cont, 0);
    int32_t max_main = row ? lv_obj_get_content_width(cont) : lv_obj_get_content_height(cont);
    int32_t max_cross = row ? lv_obj_get_content_height(cont) : lv_obj_get_content_width(cont);
    // A container sized by its content has no free space to share out, so grow values are ignored
    // then; otherwise container and items would keep enlarging each other.
    bool main_content = (row ? lv_obj_get_style_width(cont, 0) : lv_obj_get_style_height(cont, 0)) == LV_SIZE_CONTENT;
    uint32_t n = 0;
    for(uint32_t i = 0; i < cont->child_cnt; i++) n += lv_obj_is_layout_positioned(cont->children[i]);
    // Leaving here keeps gap * (n - 1) from turning negative and avoids an empty allocation.
    if(n == 0) return false;
    auto* items = (FlexItem*)lv_malloc(sizeof(FlexItem) * n);
    LV_ASSERT_NULL(items);
    uint32_t k = 0;
    for(uint32_t j = 0; j < cont->child_cnt; j++) {
        // The reverse flow just reads the children from the end; the rest of the code need not
        // know.
        lv_obj_t* c = cont->children[rev ? cont->child_cnt - 1 - j : j];
        if(!lv_obj_is_layout_positioned(c)) continue;
        items[k++] = row ? FlexItem{c, lv_obj_get_style_margin_left(c, 0), lv_obj_get_style_margin_right(c, 0),
                                    lv_obj_get_style_margin_top(c, 0), lv_obj_get_style_margin_bottom(c, 0)}
                         : FlexItem{c, lv_obj_get_style_margin_top(c, 0), lv_obj_get_style_margin_bottom(c, 0),
                                    lv_obj_get_style_margin_left(c, 0), lv_obj_get_style_margin_right(c, 0)};
    }
    bool changed = false;
    // Grow: the free main-axis space is shared by grow value; the last grower takes the rest.
    int32_t fixed = gap * (int32_t)(n - 1), grow_sum = 0;
    uint32_t last_grow = n;
    for(uint32_t i = 0; i < n; i++) {
        uint8_t g = main_content ? 0 : lv_obj_get_style_flex_grow(items[i].obj, 0);
        fixed += items[i].m1 + items[i].m2;
        if(g) {
            grow_sum += g;
            last_grow = i;
        } else {
            fixed += row ? lv_obj_get_width(items[i].obj) : lv_obj_get_height(items[i].obj);
            // An item that no longer grows gives up its assigned size, so the next pass uses its
            // style again.
            row ? (items[i].obj->w_layout = 0) : (items[i].obj->h_layout = 0);
        }
    }
    if(grow_sum) {
        // Example: 300 available, gap 10, one fixed item of 80 and two growers with values 1 and
        // 2. Fixed is 20 + 80 = 100, so 200 is free; the first gets 200 * 1 / 3 = 66 and the last
        // the remaining 134, which leaves no pixel over from rounding.
        int32_t free_space = LV_MAX(0, max_main - fixed), given = 0;
        for(uint32_t i = 0; i < n; i++) {
            lv_obj_t* c = items[i].obj;
            uint8_t g = lv_obj_get_style_flex_grow(c, 0);
            if(!g) continue;
            int32_t s = i == last_grow ? free_space - given : free_space * g / grow_sum;
            given += s;
            if(row) {
                // The mark is set before the size, so that a later refr_size keeps this width
                // instead of going back to the style.
                c->w_layout = 1;
                changed |= obj_set_size_px(c, s, lv_obj_get_height(c));
            } else {
                c->h_layout = 1;
                changed |= obj_set_size_px(c, lv_obj_get_width(c), s);
            }
        }
    }
    // Measured after growing, with the final sizes. The track is as thick as its largest item
    // including cross margins.
    int32_t total = gap * (int32_t)(n - 1), track_cross = 0;
    for(uint32_t i = 0; i < n; i++) {
        lv_obj_t* c = items[i].obj;
        total += (row ? lv_obj_get_width(c) : lv_obj_get_height(c)) + items[i].m1 + items[i].m2;
        track_cross = LV_MAX(track_cross, (row ? lv_obj_get_height(c) : lv_obj_get_width(c)) + items[i].c1 + items[i].c2);
    }
    int32_t main_pos = 0, extra_gap = 0, cross_pos = 0, unused = 0;
    place_content(lv_obj_get_style_flex_main_place(cont, 0), max_main, total, (int32_t)n, &main_pos, &extra_gap);
    // The track is one block in the cross direction, hence the item count of 1. START is skipped
    // because the position is already 0.
    if(lv_obj_get_style_flex_track_place(cont, 0) != LV_FLEX_ALIGN_START)
        place_content(lv_obj_get_style_flex_track_place(cont, 0), max_cross, track_cross, 1, &cross_pos, &unused);
    lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(cont, 0);
    int32_t ox, oy;
    parent_content_origin(cont, &ox, &oy);
    for(uint32_t i = 0; i < n; i++) {
        lv_obj_t* c = items[i].obj;
        int32_t item_main = row ? lv_obj_get_width(c) : lv_obj_get_height(c);
        int32_t item_cross = (row ? lv_obj_get_height(c) : lv_obj_get_width(c)) + items[i].c1 + items[i].c2;
        int32_t off = items[i].c1;
        // In a track of 50 an item of 30, margins included, moves by 20 for END and by 10 for
        // CENTER.
        if(cross_place == LV_FLEX_ALIGN_END)
            off += track_cross - item_cross;
        else if(cross_place == LV_FLEX_ALIGN_CENTER)
            off += (track_cross - item_cross) / 2;
        int32_t m = main_pos + items[i].m1, cr = cross_pos + off;
        // The translation shifts this item alone; main_pos does not include it, so its neighbours
        // stay in place.
        int32_t tx = lv_obj_get_style_translate_x(c, 0), ty = lv_obj_get_style_translate_y(c, 0);
        changed |= row ? obj_move_to(c, ox + m + tx, oy + cr + ty) : obj_move_to(c, ox + cr + tx, oy + m + ty);
        main_pos += item_main + items[i].m1 + items[i].m2 + gap + extra_gap;
    }
    lv_free(items);
    return changed;
}

static bool same_area(const lv_area_t& a, const lv_area_t& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

static bool layout_pass(lv_obj_t* obj) {
    bool changed = false;
    // Children come first because a content-sized parent measures them. Positions that depend on
    // the new size of the parent are then corrected by the next pass.
    for(uint32_t i = 0; i < obj->child_cnt; i++) changed |= layout_pass(obj->children[i]);
    // Size and position change together: only the old and the final place are redrawn.
    lv_area_t old = obj->coords, old_ext;
    // The extended area is taken before anything changes; afterwards there is no way to tell what
    // the object drew outside its old coordinates.
    lv_obj_area_ext(obj, &old_ext);
    refr_size(obj);
    refr_pos(obj);
    if(!same_area(old, obj->coords)) {
        lv_obj_invalidate_area(obj, &old_ext);
        lv_obj_invalidate(obj);
        changed = true;
    }
    // Runs after the container has its own size and place, since both feed the track.
    if(lv_obj_get_style_layout(obj, 0) == LV_LAYOUT_FLEX) changed |= flex_apply(obj);
    return changed;
}

void lv_obj_layout_display(lv_display_t* d) {
    // Sizes depend on children and positions on parents: repeat until nothing moves.
    for(int pass = 0; pass < 8 && d->layout_dirty; pass++) {
        // Cleared before the pass, so that a handler that changes a style during it sets the flag
        // again and gets another pass.
        d->layout_dirty = false;
        bool changed = false;
        for(uint32_t i = 0; i < d->screen_cnt; i++) changed |= layout_pass(d->screens[i]);
        if(changed) d->layout_dirty = true;
    }
    // After 8 passes the result stands even if something still moved; a layout that never settles
    // cannot hang the program.
    d->layout_dirty = false;
}

// Runs the layout of the whole display if it is dirty, so coordinates read right afterwards are
// current. Does nothing for an object without a display.
void lv_obj_update_layout(const lv_obj_t* obj) {
    lv_display_t* d = disp_of(obj);
    if(d) lv_obj_layout_display(d);
}

void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    // Sizes and places of both objects go into the result, so pending changes must be applied
    // first.
    lv_obj_update_layout(obj);
    // Without a base the parent's full area is used, border and padding included. The object needs
    // a parent, also when a base is given.
    if(base == nullptr) base = obj->parent;
    int32_t bw = lv_obj_get_width(base), bh = lv_obj_get_height(base);
    int32_t w = lv_obj_get_width(obj), h = lv_obj_get_height(obj);
    int32_t x = 0, y = 0;
    switch(align) {
        case LV_ALIGN_OUT_TOP_LEFT: y = -h; break;
        case LV_ALIGN_OUT_TOP_MID: x = bw / 2 - w / 2; y = -h; break;
        case LV_ALIGN_OUT_TOP_RIGHT: x = bw - w; y = -h; break;
        case LV_ALIGN_OUT_BOTTOM_LEFT: y = bh; break;
        // With a base of 100 by 40 and an object of 60 by 20: x = 50 - 30 = 20 and y = 40, which
        // puts it centred directly below.
        case LV_ALIGN_OUT_BOTTOM_MID: x = bw / 2 - w / 2; y = bh; break;
        case LV_ALIGN_OUT_BOTTOM_RIGHT: x = bw - w; y = bh; break;
        case LV_ALIGN_OUT_LEFT_TOP: x = -w; break;
        case LV_ALIGN_OUT_LEFT_MID: x = -w; y = bh / 2 - h / 2; break;
        case LV_ALIGN_OUT_LEFT_BOTTOM: x = -w; y = bh - h; break;
        case LV_ALIGN_OUT_RIGHT_TOP: x = bw; break;
        case LV_ALIGN_OUT_RIGHT_MID: x = bw; y = bh / 2 - h / 2; break;
        case LV_ALIGN_OUT_RIGHT_BOTTOM: x = bw; y = bh - h; break;
        default: align_offset(align, bw, bh, w, h, &x, &y); break;
    }
    // The result is a plain position in the parent, as if set with lv_obj_set_pos.
    int32_t ox, oy;
    parent_content_origin(obj->parent, &ox, &oy);
    // Turns the offset from the base's corner into a position in the parent's content, which is
    // what the x style means. The position is computed once: the object does not follow the base
    // later.
    x += base->coords.x1 - ox + x_ofs;
    y += base->coords.y1 - oy + y_ofs;
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_pos(obj, x, y);
}

// ---- scrolling ----
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    obj->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) { return (lv_scrollbar_mode_t)obj->scrollbar_mode; }
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) { obj->scroll_dir = dir; }
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_x = align; }
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) { obj->scroll_snap_y = align; }
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) { return obj->scroll_x; }
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) { return obj->scroll_y; }
int32_t lv_obj_get_scroll_top(lv_obj_t* obj) { return obj->scroll_y; }
int32_t lv_obj_get_scroll_left(lv_obj_t* obj) { return obj->scroll_x; }

// How far content reaches past the visible end at the current scroll: positive means there is more
// to scroll to, negative means room to spare. For an object covering y 0 to 99 with padding 10 and
// a child ending at 149: 149 - (99 - 10) = 60.
static int32_t scroll_end_space(lv_obj_t* obj, bool hor) {
    int32_t child_res = LV_COORD_MIN;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if(c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        child_res = LV_MAX(child_res, hor ? c->coords.x2 + lv_obj_get_style_margin_right(c, 0)
                                          : c->coords.y2 + lv_obj_get_style_margin_bottom(c, 0));
    }
    int32_t bw = lv_obj_get_style_border_width(obj, 0);
    int32_t pad1 = hor ? lv_obj_get_style_pad_left(obj, 0) : lv_obj_get_style_pad_top(obj, 0);
    int32_t pad2 = hor ? lv_obj_get_style_pad_right(obj, 0) : lv_obj_get_style_pad_bottom(obj, 0);
    if(child_res != LV_COORD_MIN) child_res -= (hor ? obj->coords.x2 : obj->coords.y2) - pad2 - bw;
    int32_t self = hor ? lv_obj_get_self_width(obj) : lv_obj_get_self_height(obj);
    self -= (hor ? lv_obj_get_width(obj) : lv_obj_get_height(obj)) - pad1 - pad2 - 2 * bw;
    // Children's coordinates already contain the scroll, the object's own content size does not,
    // so it is taken off here.
    self -= hor ? obj->scroll_x : obj->scroll_y;
    return LV_MAX(child_res, self);
}
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) { return scroll_end_space(obj, false); }
int32_t lv_obj_get_scroll_right(lv_obj_t* obj) { return scroll_end_space(obj, true); }

// The step shared by all scrolling: it applies no limits and stops no animation. Positive values
// move the content right or down and lower the stored scroll; each child's subtree moves along
// without a layout run.
static void scroll_by_raw(lv_obj_t* obj, int32_t dx, int32_t dy) {
    if(dx == 0 && dy == 0) return;
    obj->scroll_x -= dx;
    obj->scroll_y -= dy;
    for(uint32_t i = 0; i < obj->child_cnt; i++) move_subtree(obj->children[i], dx, dy);
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
}

static void scroll_x_anim(void* obj, int32_t v) {
    // The animated value is the negated scroll position. With scroll_x 20 and v = -30 the step is
    // -10, which makes scroll_x 30. The step is taken from the current scroll, so the end point
    // holds even if something else scrolled in between.
    scroll_by_raw((lv_obj_t*)obj, v + ((lv_obj_t*)obj)->scroll_x, 0);
}
static void scroll_y_anim(void* obj, int32_t v) {
    scroll_by_raw((lv_obj_t*)obj, 0, v + ((lv_obj_t*)obj)->scroll_y);
}
static void scroll_anim_deleted(lv_anim_t* a) {
    // An Active scrollbar goes with the scroll.
    lv_obj_invalidate((lv_obj_t*)a->var);
    lv_obj_send_event((lv_obj_t*)a->var, LV_EVENT_SCROLL_END, nullptr);
}

static void scroll_axis_anim(lv_obj_t* obj, int32_t d, bool hor) {
    // The object must be on a display, since its resolution sets the speed.
    int32_t res = hor ? lv_display_get_horizontal_resolution(disp_of(obj)) : lv_display_get_vertical_resolution(disp_of(obj));
    int32_t speed = LV_MAX(1, res / 2);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_deleted_cb(&a, scroll_anim_deleted);
    // The speed is half the display size per second, within the time limits. At a resolution of
    // 320 a distance of 48 takes 48 * 1000 / 160 = 300 ms, while 160 would take 1000 ms and is cut
    // to 400.
    lv_anim_set_duration(&a, (uint32_t)LV_CLAMP(SCROLL_ANIM_TIME_MIN, LV_ABS(d) * 1000 / speed, SCROLL_ANIM_TIME_MAX));
    int32_t s = hor ? obj->scroll_x : obj->scroll_y;
    lv_anim_set_values(&a, -s, -s + d);
    lv_anim_set_exec_cb(&a, hor ? scroll_x_anim : scroll_y_anim);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    // Handlers receive the animation and may change it before the start. If one deletes the
    // object, nothing more may be done with it.
    if(lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a) != LV_RESULT_OK) return;
    if(a.duration <= 0) {
        // A handler asked for no animation: jump at once.
        hor ? scroll_by_raw(obj, d, 0) : scroll_by_raw(obj, 0, d);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
        return;
    }
    lv_anim_start(&a);
}

// Scrolls by an offset without checking limits; lv_obj_scroll_by_bounded is the variant that does.
// With animation each axis runs by itself and sends its own begin and end events.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if(dx == 0 && dy == 0) return;
    if(anim_en == LV_ANIM_ON) {
        if(dx) scroll_axis_anim(obj, dx, true);
        if(dy) scroll_axis_anim(obj, dy, false);
        return;
    }
    // A running animation would otherwise pull the view on to its own target after this jump.
    lv_anim_delete(obj, scroll_y_anim);
    lv_anim_delete(obj, scroll_x_anim);
    if(lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, nullptr) != LV_RESULT_OK) return;
    scroll_by_raw(obj, dx, dy);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if(dx == 0 && dy == 0) return;
    // The limits come from the children's coordinates, so these must be current.
    lv_obj_update_layout(obj);
    // Works on the negated scroll, which may lie between -max and 0. With scroll 20, max 100 and d
    // = -150: -20 - 150 = -170 is cut to -100, so the step becomes -80 and the scroll ends at 100.
    auto bound = [](int32_t cur, int32_t d, int32_t max) {
        int32_t b = cur + d;
        if(b > 0) b = 0;
        if(b < -LV_MAX(0, max)) b = -LV_MAX(0, max);
        return b - cur;
    };
    dx = bound(-obj->scroll_x, dx, lv_obj_get_scroll_left(obj) + lv_obj_get_scroll_right(obj));
    dy = bound(-obj->scroll_y, dy, lv_obj_get_scroll_top(obj) + lv_obj_get_scroll_bottom(obj));
    lv_obj_scroll_by(obj, dx, dy, anim_en);
}

void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, obj->scroll_x - x, obj->scroll_y - y, anim_en);
}

static int32_t scroll_axis_into_view(lv_obj_t* parent, const lv_area_t* area, const lv_obj_t* child, bool hor,
                                     int32_t already) {
    lv_scroll_snap_t snap = (lv_scroll_snap_t)(hor ? parent->scroll_snap_x : parent->scroll_snap_y);
    // With snapping, the direct child of the scrolled parent is lined up as a whole, not the
    // deeper object that is to be shown.
    const lv_area_t* a = snap != LV_SCROLL_SNAP_NONE ? &child->coords : area;
    int32_t p1 = hor ? lv_obj_get_style_pad_left(parent, 0) : lv_obj_get_style_pad_top(parent, 0);
    int32_t p2 = hor ? lv_obj_get_style_pad_right(parent, 0) : lv_obj_get_style_pad_bottom(parent, 0);
    int32_t c1 = hor ? parent->coords.x1 : parent->coords.y1, c2 = hor ? parent->coords.x2 : parent->coords.y2;
    int32_t a1 = hor ? a->x1 : a->y1, a2 = hor ? a->x2 : a->y2;
    // diff1 is how far the area starts before the visible range, diff2 how far it ends behind it.
    // `already` is movement that inner animations have still to make.
    int32_t diff1 = c1 + p1 - a1 - already;
    int32_t diff2 = -(c2 - p2 - a2 - already);
    int32_t size = (c2 - c1 + 1) - p1 - p2;
    int32_t s = 0;
    // An area that covers the whole visible range cannot be shown better, so it stays.
    if(diff1 >= 0 && diff2 >= 0)
        s = 0;
    else if(diff1 > 0) {
        s = diff1;
        // A scroll that would go past the start is dropped entirely, not shortened; the end side
        // below works the same way.
        if((hor ? lv_obj_get_scroll_left(parent) : lv_obj_get_scroll_top(parent)) - s < 0) s = 0;
    } else if(diff2 > 0) {
        s = -diff2;
        if((hor ? lv_obj_get_scroll_right(parent) : lv_obj_get_scroll_bottom(parent)) + s < 0) s = 0;
    }
    // The snap point replaces the result so far, because s cancels out: START comes to c1 + p1 -
    // a1.
    switch(snap) {
        case LV_SCROLL_SNAP_START: s += c1 + p1 - (a1 + s); break;
        case LV_SCROLL_SNAP_END: s += c2 - p2 - (a2 + s); break;
        case LV_SCROLL_SNAP_CENTER: s += c1 + p1 + size / 2 - ((a2 - a1 + 1) / 2 + a1 + s); break;
        default: break;
    }
    return s;
}

static void scroll_area_into_view(const lv_area_t* area, lv_obj_t* child, lv_point_t* sv, lv_anim_enable_t anim_en) {
    lv_obj_t* parent = child->parent;
    if(parent == nullptr || !(parent->flags & LV_OBJ_FLAG_SCROLLABLE)) return;
    int32_t x = scroll_axis_into_view(parent, area, child, true, sv->x);
    int32_t y = scroll_axis_into_view(parent, area, child, false, sv->y);
    if(!(parent->scroll_dir & LV_DIR_HOR)) x = 0;
    if(!(parent->scroll_dir & LV_DIR_VER)) y = 0;
    // The scroll before the call tells how much has moved at once. Without animation scroll_x has
    // already dropped by x and nothing is added to sv; with animation it has not moved yet and the
    // full x is carried to the next ancestor.
    int32_t sx = parent->scroll_x, sy = parent->scroll_y;
    lv_obj_scroll_by(parent, x, y, anim_en);
    // What an animation has still to move lies ahead of the ancestors' view.
    sv->x += x - (sx - parent->scroll_x);
    sv->y += y - (sy - parent->scroll_y);
}

void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    lv_point_t sv{0, 0};
    scroll_area_into_view(&obj->coords, obj, &sv, anim_en);
}

void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    lv_point_t sv{0, 0};
    // Goes from the inside out, with each ancestor bringing the same object into view. The pointer
    // to its coords lets later steps see what immediate scrolls have already moved.
    for(lv_obj_t* child = obj; child; child = child->parent) scroll_area_into_view(&obj->coords, child, &sv, anim_en);
}

// ---- invalidation ----
void lv_obj_area_ext(const lv_obj_t* obj, lv_area_t* area) {
    *area = obj->coords;
    // Handlers enlarge the area for what is drawn outside the coordinates. The parameter is the
    // area itself, which keeps the plain coordinates if no handler changes it.
    lv_obj_send_event((lv_obj_t*)obj, LV_EVENT_REFR_EXT_DRAW_SIZE, area);
}

// Cuts the area down to what the ancestors let through and returns false when nothing is left or
// something on the path is hidden. The object's own coordinates do not clip, as the area may
// include drawing outside them.
static bool obj_visible_area(const lv_obj_t* obj, lv_area_t* area) {
    for(const lv_obj_t* cur = obj; cur; cur = cur->parent) {
        if(cur->flags & LV_OBJ_FLAG_HIDDEN) return false;
        if(cur != obj && !(cur->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) && !lv_area_intersect(area, area, &cur->coords))
            return false;
    }
    return true;
}

void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) {
    lv_display_t* d = disp_of(obj);
    if(d == nullptr) return;
    // A copy, since the visibility check narrows the area it gets.
    lv_area_t a = *area;
    if(obj_visible_area(obj, &a)) lv_inv_area(d, &a);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    // A dying object is skipped because finding its area would send it another event;
    // lv_obj_delete has invalidated the place beforehand.
    if(obj == nullptr || obj->is_deleting) return;
    lv_area_t a;
    lv_obj_area_ext(obj, &a);
    lv_obj_invalidate_area(obj, &a);
}

// ---- base class events: drawing, focus ----
void lv_obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* d) {
    lv_draw_rect_dsc_init(d);
    d->base.obj = obj;
    d->base.part = part;
    // The opacity of the object and its ancestors is folded into the colours here, as there is no
    // separate layer that could be blended as a whole.
    lv_opa_t opa = lv_obj_get_style_opa_recursive(obj, part);
    d->radius = lv_obj_get_style_radius(obj, part);
    d->bg_opa = lv_obj_get_style_bg_opa(obj, part);
    d->bg_color = lv_obj_get_style_bg_color(obj, part);
    d->bg_grad.dir = lv_obj_get_style_bg_grad_dir(obj, part);
    if(d->bg_grad.dir != LV_GRAD_DIR_NONE) {
        d->bg_grad.stops_count = 2;
        // A gradient runs from the background colour to the gradient colour; bg_opa applies to
        // both, so the stops themselves are opaque.
        d->bg_grad.stops[0] = lv_grad_stop_t{d->bg_color, LV_OPA_COVER, (uint8_t)lv_obj_get_style_bg_main_stop(obj, part)};
        d->bg_grad.stops[1] = lv_grad_stop_t{lv_obj_get_style_bg_grad_color(obj, part), LV_OPA_COVER,
                                             (uint8_t)lv_obj_get_style_bg_grad_stop(obj, part)};
    }
    d->border_width = lv_obj_get_style_border_width(obj, part);
    d->border_color = lv_obj_get_style_border_color(obj, part);
    d->border_opa = lv_obj_get_style_border_opa(obj, part);
    d->border_side = lv_obj_get_style_border_side(obj, part);
    if(opa < LV_OPA_MAX) {
        // Near-full opacity is skipped above, because the shift would darken it slightly. Here
        // bg_opa 255 with opa 127 gives 126.
        d->bg_opa = (lv_opa_t)((d->bg_opa * opa) >> 8);
        d->border_opa = (lv_opa_t)((d->border_opa * opa) >> 8);
    }
}

// One bar along an axis: its track runs between the part's end paddings, at the side padding
// from the object's edge; `shorten` leaves room for the other bar.
static void draw_scrollbar_axis(lv_obj_t* obj, lv_layer_t* layer, bool hor, int32_t thickness, int32_t shorten) {
    int32_t s1 = hor ? lv_obj_get_scroll_left(obj) : lv_obj_get_scroll_top(obj);
    int32_t s2 = hor ? lv_obj_get_scroll_right(obj) : lv_obj_get_scroll_bottom(obj);
    int32_t side = hor ? lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR) : lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    int32_t end1 = hor ? lv_obj_get_style_pad_left(obj, LV_PART_SCROLLBAR) : lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t end2 = hor ? lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR) : lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
    int32_t size = hor ? lv_obj_get_width(obj) : lv_obj_get_height(obj);
    int32_t content = size + LV_MAX(0, s1) + LV_MAX(0, s2);
    int32_t track = size - end1 - end2 - shorten;
    // The bar has the same share of the track as the visible part has of the content, but at least
    // 2 pixels. With size 100, 50 hidden on each side and no paddings: content 200, length 50,
    // remainder 50, so the bar starts at 25.
    int32_t len = LV_MAX(2, track * size / LV_MAX(1, content));
    int32_t rem = track - len;
    int32_t scroll_total = LV_MAX(1, s1 + s2);
    // The clamp keeps the bar inside its track while the content is pulled past either end.
    int32_t at = end1 + rem * LV_CLAMP(0, s1, scroll_total) / scroll_total;
    lv_area_t a;
    if(hor) {
        a = lv_area_t{obj->coords.x1 + at, obj->coords.y2 - side - thickness + 1, obj->coords.x1 + at + len - 1,
                      obj->coords.y2 - side};
    } else {
        a = lv_area_t{obj->coords.x2 - side - thickness + 1, obj->coords.y1 + at, obj->coords.x2 - side,
                      obj->coords.y1 + at + len - 1};
    }
    lv_draw_rect_dsc_t d;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_SCROLLBAR, &d);
    lv_draw_rect(layer, &d, &a);
}

// On: always; Auto: while there is something to scroll to; Active: while a scroll on that axis runs.
static bool scrollbar_shown(lv_obj_t* obj, bool hor) {
    if(!(obj->scroll_dir & (hor ? LV_DIR_HOR : LV_DIR_VER))) return false;
    switch(obj->scrollbar_mode) {
        case LV_SCROLLBAR_MODE_ON: return true;
        case LV_SCROLLBAR_MODE_AUTO:
            return hor ? lv_obj_get_scroll_left(obj) > 0 || lv_obj_get_scroll_right(obj) > 0
                       : lv_obj_get_scroll_top(obj) > 0 || lv_obj_get_scroll_bottom(obj) > 0;
        // The scroll animations are recognised by their exec callback, so each axis is looked up
        // separately.
        case LV_SCROLLBAR_MODE_ACTIVE: return lv_anim_get(obj, hor ? scroll_x_anim : scroll_y_anim) != nullptr;
        default: return false;
    }
}

static void draw_scrollbar(lv_obj_t* obj, lv_layer_t* layer) {
    if(obj->scrollbar_mode == LV_SCROLLBAR_MODE_OFF || !(obj->flags & LV_OBJ_FLAG_SCROLLABLE)) return;
    // The width style of the part is the thickness of both bars, also of the horizontal one.
    int32_t thickness = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if(thickness <= 0) return;
    bool ver = scrollbar_shown(obj, false), hor = scrollbar_shown(obj, true);
    // When both bars show, each is shortened by the thickness of the other so that they do not
    // cross in the corner.
    if(ver) draw_scrollbar_axis(obj, layer, false, thickness, hor ? thickness : 0);
    if(hor) draw_scrollbar_axis(obj, layer, true, thickness, ver ? thickness : 0);
}

// Default behaviour at the end of the class chain; derived handlers reach it through
// lv_obj_event_base. For the draw events the parameter is the layer.
static void obj_event(const lv_obj_class_t*, lv_event_t* e) {
    auto* obj = (lv_obj_t*)e->current_target;
    switch(e->code) {
        case LV_EVENT_DRAW_MAIN: {
            lv_draw_rect_dsc_t d;
            lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &d);
            lv_draw_rect((lv_layer_t*)e->param, &d, &obj->coords);
            break;
        }
        case LV_EVENT_DRAW_POST: draw_scrollbar(obj, (lv_layer_t*)e->param); break;
        case LV_EVENT_FOCUSED: {
            if(obj->flags & LV_OBJ_FLAG_SCROLL_ON_FOCUS) lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
            lv_state_t st = LV_STATE_FOCUSED;
            // An object focused while its group is in editing mode takes the edited state as well.
            // lv_group_get_editing accepts an object without a group.
            if(lv_group_get_editing(obj->group)) st |= LV_STATE_EDITED;
            lv_obj_add_state(obj, st);
            break;
        }
        // Losing the focus also ends the key focus and edited states, whoever set them.
        case LV_EVENT_DEFOCUSED: lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED); break;
        default: break;
    }
}

// Draws the object, then its children in index order, then the parts on top such as the
// scrollbars. Later siblings therefore cover earlier ones. The clip, mask and blend settings in
// the layer are shared by the whole tree and must be restored before the next sibling is drawn.
void lv_obj_draw_tree(lv_layer_t* layer, lv_obj_t* obj) {
    if(obj->flags & LV_OBJ_FLAG_HIDDEN) return;
    lv_area_t ext;
    lv_obj_area_ext(obj, &ext);
    lv_area_t clip = layer->_clip_area, visible;
    if(!lv_area_intersect(&visible, &ext, &clip)) return;
    if(lv_obj_get_style_opa(obj, 0) <= LV_OPA_MIN) return;
    lv_blend_mode_t saved_blend = layer->_blend_mode;
    bool saved_mask = layer->_mask_active;
    lv_area_t saved_mask_area = layer->_mask_area;
    int32_t saved_radius = layer->_mask_radius;
    lv_blend_mode_t blend = lv_obj_get_style_blend_mode(obj, 0);
    // Stays in force for the children as well, until the end of this function.
    if(blend != LV_BLEND_MODE_NORMAL) layer->_blend_mode = blend;
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_BEGIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_END, layer);
    lv_area_t child_clip = clip;
    // Children are clipped to the object's area. With OVERFLOW_VISIBLE the intersection is not
    // evaluated and they keep the outer clip. When the intersection is empty the children are
    // skipped, but the object still gets its post-draw events.
    if((obj->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) || lv_area_intersect(&child_clip, &clip, &obj->coords)) {
        int32_t r = lv_obj_get_style_radius(obj, 0);
        if(r > 0 && lv_obj_get_style_clip_corner(obj, 0)) {
            // Rounded clipping affects just the children, since it is switched on after the
            // object's own drawing.
            layer->_mask_active = true;
            layer->_mask_area = obj->coords;
            layer->_mask_radius = r;
        }
        layer->_clip_area = child_clip;
        for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_draw_tree(layer, obj->children[i]);
        // Restored before the post-draw events, so the scrollbars are drawn with the outer clip
        // and mask.
        layer->_clip_area = clip;
        layer->_mask_active = saved_mask;
        layer->_mask_area = saved_mask_area;
        layer->_mask_radius = saved_radius;
    }
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST_BEGIN, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST, layer);
    lv_obj_send_event(obj, LV_EVENT_DRAW_POST_END, layer);
    layer->_blend_mode = saved_blend;
}

// ---- groups ----
lv_group_t* lv_group_create(void) {
    auto* g = (lv_group_t*)lv_malloc_zeroed(sizeof(lv_group_t));
    LV_ASSERT_NULL(g);
    // -1 stands for no focused object; 0 would already name the first member.
    g->focus_idx = -1;
    g->wrap = 1;
    return g;
}

// The objects outlive the group. The focused one is told while the group is still whole, and
// clearing each back pointer keeps the later deletion of an object from reaching into freed
// memory.
void lv_group_delete(lv_group_t* group) {
    if(group->focus_idx >= 0) lv_obj_send_event(group->objs[group->focus_idx], LV_EVENT_DEFOCUSED, nullptr);
    for(uint32_t i = 0; i < group->obj_cnt; i++) group->objs[i]->group = nullptr;
    if(default_group == group) default_group = nullptr;
    lv_free(group->objs);
    lv_free(group);
}

void lv_group_set_default(lv_group_t* group) { default_group = group; }
lv_group_t* lv_group_get_default(void) { return default_group; }

static bool focusable(const lv_obj_t* obj) {
    // Hidden objects, or objects under a hidden parent, never take the focus.
    for(const lv_obj_t* p = obj; p; p = p->parent) {
        if(p->flags & LV_OBJ_FLAG_HIDDEN) return false;
    }
    return true;
}

// All changes of focus pass through here. The index is -1 while the old object gets its event, so
// its handlers see a group without focus. The callback is also run when the focus is taken away
// entirely.
static void group_focus_index(lv_group_t* g, int32_t idx) {
    if(idx == g->focus_idx) return;
    if(g->focus_idx >= 0) {
        lv_obj_t* old = g->objs[g->focus_idx];
        g->focus_idx = -1;
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
    }
    g->focus_idx = idx;
    if(idx >= 0) lv_obj_send_event(g->objs[idx], LV_EVENT_FOCUSED, nullptr);
    if(g->focus_cb) g->focus_cb(g);
}

// Looks for the next object that can take the focus, in either direction. Without a current focus
// it begins at the first or last object. At most n objects are tried, so a group of hidden objects
// ends the search. A frozen group does nothing.
static void group_focus_step(lv_group_t* g, int32_t step) {
    if(g->frozen || g->obj_cnt == 0) return;
    int32_t n = (int32_t)g->obj_cnt;
    int32_t start = g->focus_idx;
    int32_t i = start;
    for(int32_t tries = 0; tries < n; tries++) {
        if(i < 0)
            i = step > 0 ? 0 : n - 1;
        else {
            i += step;
            if(i >= n || i < 0) {
                // Without wrapping the focus stays where it is at the end of the list.
                if(!g->wrap) return;
                i = i >= n ? 0 : n - 1;
            }
        }
        // Back at the starting object: no other one can take the focus.
        if(i == start) return;
        if(focusable(g->objs[i])) {
            group_focus_index(g, i);
            return;
        }
    }
}

void lv_group_focus_next(lv_group_t* group) { group_focus_step(group, 1); }
void lv_group_focus_prev(lv_group_t* group) { group_focus_step(group, -1); }

void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj) {
    if(obj->group == group) return;
    // An object is in at most one group, and its old group must give up its entry before the back
    // pointer changes.
    if(obj->group) lv_group_remove_obj(obj);
    auto* arr = (lv_obj_t**)lv_realloc(group->objs, sizeof(lv_obj_t*) * (group->obj_cnt + 1));
    LV_ASSERT_NULL(arr);
    arr[group->obj_cnt++] = obj;
    group->objs = arr;
    obj->group = group;
    // The first object added takes the focus.
    if(group->obj_cnt == 1) group_focus_step(group, 1);
}

void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* g = obj->group;
    if(g == nullptr) return;
    int32_t idx = -1;
    for(uint32_t i = 0; i < g->obj_cnt; i++) {
        if(g->objs[i] == obj) idx = (int32_t)i;
    }
    if(idx < 0) return;
    // The focus is handed on before the entry disappears, with wrapping switched on for this step
    // so that the last object can pass it to the first. If the step finds nobody, or the group is
    // frozen, the focus is cleared.
    if(g->focus_idx == idx) {
        bool wrap = g->wrap;
        g->wrap = 1;
        group_focus_step(g, 1);
        g->wrap = wrap;
        if(g->focus_idx == idx) group_focus_index(g, -1);
    }
    memmove(&g->objs[idx], &g->objs[idx + 1], sizeof(lv_obj_t*) * (g->obj_cnt - idx - 1));
    g->obj_cnt--;
    // Entries behind the gap have moved down: with focus on index 3 and index 1 removed, the same
    // object is now at 2.
    if(g->focus_idx > idx) g->focus_idx--;
    // Cleared last, so the handlers run by the focus change still find the group through the
    // object.
    obj->group = nullptr;
}

void lv_group_remove_all_objs(lv_group_t* group) {
    while(group->obj_cnt) lv_group_remove_obj(group->objs[group->obj_cnt - 1]);
}

// Does nothing for a null object, one without a group, or a frozen group. Hidden objects are not
// filtered out here, unlike in the stepwise search.
void lv_group_focus_obj(lv_obj_t* obj) {
    lv_group_t* g = obj ? obj->group : nullptr;
    if(g == nullptr || g->frozen) return;
    for(uint32_t i = 0; i < g->obj_cnt; i++) {
        if(g->objs[i] == obj) group_focus_index(g, (int32_t)i);
    }
}

void lv_group_set_wrap(lv_group_t* group, bool en) { group->wrap = en; }
bool lv_group_get_wrap(lv_group_t* group) { return group->wrap; }
void lv_group_set_focus_cb(lv_group_t* group, lv_group_focus_cb_t focus_cb) { group->focus_cb = focus_cb; }
bool lv_group_get_editing(const lv_group_t* group) { return group && group->editing; }
uint32_t lv_group_get_obj_count(lv_group_t* group) { return group->obj_cnt; }
lv_group_t* lv_obj_get_group(const lv_obj_t* obj) { return obj->group; }

lv_obj_t* lv_group_get_focused(const lv_group_t* group) {
    return group && group->focus_idx >= 0 ? group->objs[group->focus_idx] : nullptr;
}

void lv_group_set_editing(lv_group_t* group, bool edit) {
    if(group->editing == edit) return;
    group->editing = edit;
    lv_obj_t* f = lv_group_get_focused(group);
    if(f) {
        // The state is set explicitly because the base handler of LV_EVENT_FOCUSED can add the
        // edited state but never takes it away.
        lv_obj_set_state(f, LV_STATE_EDITED, edit);
        // The focus has not moved; the event is sent again so that handlers can look at the new
        // editing mode.
        lv_obj_send_event(f, LV_EVENT_FOCUSED, nullptr);
    }
}

// ---- themes ----
lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    lv_display_t* d = obj ? disp_of(obj) : lv_display_get_default();
    return d ? d->theme : nullptr;
}

static void apply_theme(lv_theme_t* th, lv_obj_t* obj) {
    // The parent theme goes first: a style added later lands ahead of earlier ones, so the theme
    // itself wins over its parent.
    if(th->parent) apply_theme(th->parent, obj);
    if(th->apply_cb) th->apply_cb(th, obj);
}

static void apply_theme_recursion(lv_theme_t* th, lv_obj_t* obj) {
    const lv_obj_class_t* original = obj->class_p;
    if(original->base_class && original->theme_inheritable == LV_OBJ_CLASS_THEME_INHERITABLE_TRUE) {
        // For the duration of the call the object poses as its base class, so a theme that checks
        // the class adds the base styles. These come first and are outranked by the ones for the
        // real class, which is restored afterwards.
        obj->class_p = original->base_class;
        apply_theme_recursion(th, obj);
    }
    obj->class_p = original;
    apply_theme(th, obj);
}

// Starts from an empty list, which drops local styles as well as shared ones. Without a theme the
// object keeps what it has.
void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    if(th == nullptr) return;
    lv_obj_remove_style_all(obj);
    apply_theme_recursion(th, obj);
}

void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent) { new_theme->parent = parent; }
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb) { theme->apply_cb = apply_cb; }
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    // The default font stands in both for a missing theme and for a theme that leaves this size
    // unset.
    return th && th->font_small ? th->font_small : lv_font_get_default();
}
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th && th->font_normal ? th->font_normal : lv_font_get_default();
}
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th && th->font_large ? th->font_large : lv_font_get_default();
}
