// Event order, class chaining, focus groups and scrolling.
#include "lvgl_test.h"

using lvtest::Display;

namespace {

// Shared log of this test file: the constructors, destructors, class handlers and record append to
// it, and the tests compare the resulting order. It is a global because LVGL callbacks are plain
// functions with no fixture to reach, so SetUp has to empty it before each test.
std::vector<std::string> trace;

void base_ctor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("ctor base"); }
void base_dtor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("dtor base"); }
// Declared ahead of its body because the handler and base_class refer to each other: the class
// initialiser needs the function's address, and the function needs the class's address.
void base_event(const lv_obj_class_t*, lv_event_t* e);
void derived_ctor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("ctor derived"); }
void derived_dtor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("dtor derived"); }
void derived_event(const lv_obj_class_t*, lv_event_t* e);

const lv_obj_class_t base_class = {
    .base_class = &lv_obj_class, .constructor_cb = base_ctor, .destructor_cb = base_dtor, .event_cb = base_event,
    .user_data = nullptr, .name = "base", .width_def = LV_PCT(100), .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE, .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t), .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};
const lv_obj_class_t derived_class = {
    .base_class = &base_class, .constructor_cb = derived_ctor, .destructor_cb = derived_dtor,
    .event_cb = derived_event, .user_data = nullptr, .name = "derived", .width_def = 0, .height_def = 0,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT, .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_obj_t), .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};

void base_event(const lv_obj_class_t*, lv_event_t* e) {
    // Runs the parent class's handler first. The argument is this handler's own class, not the
    // object's class: from a derived object, the object's class would lead back to this handler
    // instead of on to lv_obj_class. A result other than OK means the object may be gone, so
    // nothing more is done with the event.
    if(lv_obj_event_base(&base_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED) trace.push_back("class base");
}
void derived_event(const lv_obj_class_t*, lv_event_t* e) {
    // Reaches base_event through derived_class.base_class. Since the push below comes after this
    // call, "class base" lands in the trace before "class derived".
    if(lv_obj_event_base(&derived_class, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED) trace.push_back("class derived");
}
// The user data is the label to log. LVGL keeps just the pointer, so callers pass string literals,
// which outlive any object.
void record(lv_event_t* e) { trace.push_back(static_cast<const char*>(lv_event_get_user_data(e))); }

class Events : public lvtest::Lvgl {
protected:
    Display d{160, 80, LV_COLOR_FORMAT_L8};
    void SetUp() override { trace.clear(); }
    void TearDown() override {
        // Deletes the screen's children while the display member still exists and before the base
        // class tears down.
        lv_obj_clean(d.screen());
        Lvgl::TearDown();
    }
};

TEST_F(Events, ClassHandlersRunBaseFirstThenCallbacksInOrder) {
    lv_obj_t* o = lv_obj_class_create_obj(&derived_class, d.screen());
    // Creation allocates the object; the constructors run in this second step, from the root class
    // towards the derived one.
    lv_obj_class_init_obj(o);
    EXPECT_EQ(trace, (std::vector<std::string>{"ctor base", "ctor derived"}));
    trace.clear();
    lv_obj_add_event_cb(o, record, LV_EVENT_VALUE_CHANGED, (void*)"first");
    lv_obj_add_event_cb(o, record, LV_EVENT_ALL, (void*)"second");
    // The PREPROCESS bit is combined with the event code and moves this callback ahead of the
    // class handlers, so "pre" comes first in the trace although it is registered third.
    lv_obj_add_event_cb(o, record, (lv_event_code_t)(LV_EVENT_VALUE_CHANGED | LV_EVENT_PREPROCESS), (void*)"pre");
    lv_obj_add_event_cb(o, record, LV_EVENT_CLICKED, (void*)"other");
    lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"pre", "class base", "class derived", "first", "second"}));
    trace.clear();
    // The callback registered for LV_EVENT_ALL also receives the events of deletion, which is why
    // "second" shows up again. The check on destructors looks at the last two entries, so other
    // events logged before them do not matter.
    lv_obj_delete(o);
    EXPECT_EQ(trace.front(), "second");  // the DELETE event comes before the destructors
    EXPECT_EQ(std::vector<std::string>(trace.end() - 2, trace.end()), (std::vector<std::string>{"dtor derived", "dtor base"}));
}

TEST_F(Events, DeletingTheTargetStopsItsEvent) {
    lv_obj_t* o = lv_obj_create(d.screen());
    // Deletes the object in the middle of its own event. The send must then report INVALID and
    // skip the callback registered next, which would otherwise run on a freed object.
    lv_obj_add_event_cb(o, [](lv_event_t* e) { lv_obj_delete(lv_event_get_target_obj(e)); }, LV_EVENT_VALUE_CHANGED, nullptr);
    lv_obj_add_event_cb(o, record, LV_EVENT_VALUE_CHANGED, (void*)"after delete");
    EXPECT_EQ(lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, nullptr), LV_RESULT_INVALID);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(lv_obj_get_child_count(d.screen()), 0u);
}

TEST_F(Events, ChildCreatedAndSizeChanged) {
    // Lambdas without captures convert to LVGL's callback type, so their results have to go
    // through statics. These are reset by hand because they survive a repeated run of the test.
    static lv_obj_t* created;
    static int size_changes;
    created = nullptr;
    size_changes = 0;
    lv_obj_t* parent = lv_obj_create(d.screen());
    lv_obj_add_event_cb(parent, [](lv_event_t* e) { created = (lv_obj_t*)lv_event_get_param(e); }, LV_EVENT_CHILD_CREATED, nullptr);
    lv_obj_t* c = lv_obj_create(parent);
    EXPECT_EQ(created, c);
    lv_obj_add_event_cb(c, [](lv_event_t*) { size_changes++; }, LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_set_size(c, 20, 10);
    // Setting a size just marks the layout as dirty; the event is sent when the layout is
    // computed. Width and height change together and count as one event.
    lv_obj_update_layout(c);
    EXPECT_EQ(size_changes, 1);
    // A move and an identical size must leave the count at 1, even though a layout pass follows.
    lv_obj_set_pos(c, 3, 3);
    lv_obj_set_size(c, 20, 10);
    lv_obj_update_layout(c);
    EXPECT_EQ(size_changes, 1);
}

TEST_F(Events, MoveToIndexReordersSiblingsAndReportsTheChange) {
    static int changes;
    changes = 0;
    lv_obj_t* parent = lv_obj_create(d.screen());
    lv_obj_t* kids[3] = {lv_obj_create(parent), lv_obj_create(parent), lv_obj_create(parent)};
    lv_obj_add_event_cb(parent, [](lv_event_t*) { changes++; }, LV_EVENT_CHILD_CHANGED, nullptr);
    auto order = [&] {
        std::vector<lv_obj_t*> now;
        for(uint32_t i = 0; i < lv_obj_get_child_count(parent); i++) now.push_back(lv_obj_get_child(parent, i));
        return now;
    };
    // Negative indices count from the end: with three children, -1 means index 2.
    lv_obj_move_to_index(kids[0], -1);
    EXPECT_EQ(order(), (std::vector<lv_obj_t*>{kids[1], kids[2], kids[0]}));
    lv_obj_move_to_index(kids[0], 0);
    EXPECT_EQ(order(), (std::vector<lv_obj_t*>{kids[0], kids[1], kids[2]}));
    EXPECT_EQ(changes, 2);
    lv_obj_move_to_index(kids[2], -1);  // already there
    lv_obj_move_to_index(kids[1], 3);   // past the end
    // -4 + 3 is still below zero, so the call is ignored like the two before it: the order stays
    // and no CHILD_CHANGED is sent.
    lv_obj_move_to_index(kids[1], -4);
    EXPECT_EQ(order(), (std::vector<lv_obj_t*>{kids[0], kids[1], kids[2]}));
    EXPECT_EQ(changes, 2);
}

TEST_F(Events, GroupFocusSkipsHiddenObjects) {
    lv_group_t* g = lv_group_create();
    lv_obj_t* hidden_parent = lv_obj_create(d.screen());
    lv_obj_add_flag(hidden_parent, LV_OBJ_FLAG_HIDDEN);
    lv_obj_t* o[5];
    for(int i = 0; i < 5; i++) {
        o[i] = lv_obj_create(i == 3 ? hidden_parent : d.screen());
        // Objects 1 and 3 must never be focused, so they share the labels "f?" and "d?", which
        // would stand out in the trace.
        lv_obj_add_event_cb(o[i], record, LV_EVENT_FOCUSED, (void*)(i == 0 ? "f0" : i == 2 ? "f2" : i == 4 ? "f4" : "f?"));
        lv_obj_add_event_cb(o[i], record, LV_EVENT_DEFOCUSED, (void*)(i == 0 ? "d0" : i == 2 ? "d2" : i == 4 ? "d4" : "d?"));
        lv_group_add_obj(g, o[i]);
    }
    // Object 1 is hidden by its own flag, object 3 through its parent; focus has to skip both
    // kinds.
    lv_obj_add_flag(o[1], LV_OBJ_FLAG_HIDDEN);
    EXPECT_EQ(lv_group_get_focused(g), o[0]);  // the first object added takes the focus
    EXPECT_TRUE(lv_obj_has_state(o[0], LV_STATE_FOCUSED));
    trace.clear();
    // Without wrapping, a step beyond either end leaves the focus where it is. Of the six steps
    // below, the third and the last therefore log nothing, and the other four log one defocus and
    // one focus each.
    lv_group_set_wrap(g, false);
    struct Step {
        void (*move)(lv_group_t*);
        int expect;
    };
    const Step steps[] = {{lv_group_focus_next, 2}, {lv_group_focus_next, 4}, {lv_group_focus_next, 4},
                          {lv_group_focus_prev, 2}, {lv_group_focus_prev, 0}, {lv_group_focus_prev, 0}};
    for(const Step& s : steps) {
        s.move(g);
        EXPECT_EQ(lv_group_get_focused(g), o[s.expect]);
    }
    EXPECT_EQ(trace, (std::vector<std::string>{"d0", "f2", "d2", "f4", "d4", "f2", "d2", "f0"}));
    EXPECT_FALSE(lv_obj_has_state(o[2], LV_STATE_FOCUSED));
    lv_group_set_wrap(g, true);
    // With wrapping, going back from object 0 reaches object 4, and going forward from there
    // returns to 0.
    lv_group_focus_prev(g);
    EXPECT_EQ(lv_group_get_focused(g), o[4]);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), o[0]);
    lv_obj_delete(o[0]);  // deleting the focused object moves the focus on
    EXPECT_EQ(lv_group_get_focused(g), o[2]);
    lv_group_delete(g);
}

TEST_F(Events, ScrollOnFocusWithSnapAndNoAnimation) {
    lv_obj_t* list = lv_obj_create(d.screen());
    lv_obj_set_size(list, 50, 30);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    lv_obj_add_event_cb(list, [](lv_event_t* e) {
        // The animation is null when a scroll is not animated, as with LV_ANIM_OFF below. Zeroing
        // the duration lets the focus scroll finish without timer ticks.
        lv_anim_t* a = lv_event_get_scroll_anim(e);
        if(a) a->duration = 0;
    }, LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_group_t* g = lv_group_create();
    lv_obj_t* rows[6];
    for(auto& r : rows) {
        r = lv_obj_create(list);
        lv_obj_set_size(r, 50, 10);
        lv_obj_add_flag(r, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
        lv_group_add_obj(g, r);
    }
    // Rows need their positions before focus can scroll to them.
    lv_obj_update_layout(list);
    // Row 0 took the focus when it was added, so three steps reach row 3. Its middle is at 35 and
    // the list's at 15, giving a scroll of 20 and a row top of 30 - 20 = 10.
    for(int i = 1; i <= 3; i++) lv_group_focus_next(g);
    // Row 3 (y 30..39 unscrolled) is centred in the 30-pixel list at once.
    EXPECT_EQ(lv_obj_get_scroll_y(list), 20);
    EXPECT_EQ(rows[3]->coords.y1 - list->coords.y1, 10);
    // The bounded scroll stops at the content's end (60 high in 30).
    lv_obj_scroll_by_bounded(list, 0, -100, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 30);
    // A positive distance moves the content back down; the scroll stops at 0 instead of going
    // negative.
    lv_obj_scroll_by_bounded(list, 0, 100, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
    lv_group_delete(g);
}

}  // namespace
