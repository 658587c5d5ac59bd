// Style precedence and inheritance.
#include "lvgl_test.h"

using lvtest::Display;

namespace {

// Checks which value an LVGL object reports for a style property when several styles could supply
// it. The fixture prepares four shared styles that differ only in radius, 1 to 4, so the number
// read back tells which style won. Tests attach these styles or local values under part and state
// selectors, change states or the object tree, and read the result through the getters. Objects
// refer to shared styles by pointer, so teardown removes the objects before it resets the styles.
class Style : public lvtest::Lvgl {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so its screen still
    // exists when TearDown cleans it.
    Display d{16, 16, LV_COLOR_FORMAT_RGB888};
    lv_style_t a{}, b{}, focused{}, disabled{};
    void SetUp() override {
        // A style must be initialised before a property is set on it.
        for(lv_style_t* s : {&a, &b, &focused, &disabled}) lv_style_init(s);
        lv_style_set_radius(&a, 1);
        lv_style_set_radius(&b, 2);
        lv_style_set_radius(&focused, 3);
        lv_style_set_radius(&disabled, 4);
    }
    void TearDown() override {
        // Resetting a style frees its property storage, which a live object could still look up,
        // so the objects go first.
        lv_obj_clean(d.screen());
        for(lv_style_t* s : {&a, &b, &focused, &disabled}) lv_style_reset(s);
        Lvgl::TearDown();
    }
};

TEST_F(Style, PrecedenceFollowsLvgl) {
    struct Case {
        const char* what;
        // Adds a local radius of 9 for the main part in its default state.
        bool add_local;
        lv_state_t state;
        int32_t radius;
    };
    const Case cases[] = {
        {"later shared style wins over earlier", false, LV_STATE_DEFAULT, 2},
        {"local style wins over shared", true, LV_STATE_DEFAULT, 9},
        {"a matching state selector outranks the default one, even local", true, LV_STATE_FOCUSED, 3},
        {"the higher state wins when several match", false, LV_STATE_FOCUSED | LV_STATE_DISABLED, 4},
        {"a selector whose states are not all set does not apply", false, LV_STATE_EDITED, 2},
    };
    // A new object for each case keeps states and local styles from carrying over.
    for(const Case& c : cases) {
        lv_obj_t* o = lv_obj_create(d.screen());
        // Both styles match with selector 0, so the order of adding decides between them: b comes
        // later and gives 2.
        lv_obj_add_style(o, &a, 0);
        lv_obj_add_style(o, &b, 0);
        lv_obj_add_style(o, &focused, LV_STATE_FOCUSED);
        lv_obj_add_style(o, &disabled, LV_STATE_DISABLED);
        if(c.add_local) lv_obj_set_style_radius(o, 9, 0);
        // LV_STATE_DEFAULT is 0 and adds nothing. With FOCUSED and a local style, 1, 2, 9 and 3
        // all match; 3 wins because its selector names a state.
        lv_obj_add_state(o, c.state);
        EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_MAIN), c.radius) << c.what;
        lv_obj_delete(o);
    }
}

TEST_F(Style, PartsAreSeparate) {
    lv_obj_t* o = lv_obj_create(d.screen());
    lv_obj_add_style(o, &b, LV_PART_INDICATOR);
    lv_obj_add_style(o, &focused, LV_PART_INDICATOR | LV_STATE_FOCUSED);
    // Neither style names the main part, so its radius falls back to the default of 0.
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_MAIN), 0);
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_INDICATOR), 2);
    // State belongs to the whole object, so the indicator's focused selector now matches and the
    // result goes from 2 to 3.
    lv_obj_add_state(o, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_INDICATOR), 3);
    // The selector has to match the one used for adding; b stays attached and supplies 2 again.
    EXPECT_TRUE(lv_obj_remove_style(o, &focused, LV_PART_INDICATOR | LV_STATE_FOCUSED));
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_INDICATOR), 2);
}

TEST_F(Style, TextPropertiesInheritOthersDoNot) {
    lv_obj_t* parent = lv_obj_create(d.screen());
    lv_obj_t* child = lv_obj_create(parent);
    lv_obj_t* grandchild = lv_label_create(child);
    lv_obj_set_style_text_color(parent, lv_color_hex(0x123456), 0);
    lv_obj_set_style_text_line_space(parent, 3, 0);
    lv_obj_set_style_bg_color(parent, lv_color_hex(0xFF0000), 0);
    lv_obj_set_style_pad_left(parent, 5, 0);
    // lv_color_to_u32 sets the top byte to 0xFF, so 0x123456 reads back as 0xFF123456.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(grandchild, 0)), 0xFF123456u);
    EXPECT_EQ(lv_obj_get_style_text_line_space(grandchild, 0), 3);
    // Non-inherited properties fall back to their defaults.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_bg_color(grandchild, 0)), 0xFFFFFFFFu);
    EXPECT_EQ(lv_obj_get_style_pad_left(grandchild, 0), 0);
    EXPECT_EQ(lv_obj_get_style_text_font(grandchild, 0), &lv_font_test_8);
    // A value of the child's own wins over the inherited one; parts other than MAIN inherit from MAIN.
    lv_obj_set_style_text_color(child, lv_color_hex(0x00FF00), 0);
    // The lookup tries the label's indicator, then its main part, then the child, whose green is
    // found before the parent's colour.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(grandchild, LV_PART_INDICATOR)), 0xFF00FF00u);
}

TEST_F(Style, SharedStyleChangeIsReported) {
    lv_obj_t* o = lv_obj_create(d.screen());
    lv_obj_add_style(o, &a, 0);
    lv_style_set_radius(&a, 7);
    // Setting a property changes only the style; this call tells the objects that use it to
    // refresh.
    lv_obj_report_style_change(&a);
    EXPECT_EQ(lv_obj_get_style_radius(o, 0), 7);
    lv_obj_remove_style_all(o);
    EXPECT_EQ(lv_obj_get_style_radius(o, 0), 0);
}

TEST_F(Style, ThemeAppliesBaseClassesFirstWhenInheritable) {
    // Static because the object made below is deleted in TearDown, after the test body has
    // returned, and still points to its class then.
    static const lv_obj_class_t derived = {
        .base_class = &lv_obj_class, .constructor_cb = nullptr, .destructor_cb = nullptr, .event_cb = nullptr,
        .user_data = nullptr, .name = "derived", .width_def = LV_PCT(100), .height_def = LV_PCT(100),
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE, .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = sizeof(lv_obj_t), .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};
    static std::vector<std::string> seen;
    seen.clear();
    lv_theme_t th{};
    // The names differ within one creation because class_p points to the class being themed at
    // that moment.
    th.apply_cb = [](lv_theme_t*, lv_obj_t* obj) { seen.push_back(obj->class_p->name); };
    lv_display_set_theme(d.disp, &th);
    EXPECT_EQ(seen, (std::vector<std::string>{"obj"})) << "a display's untouched screen takes the theme";
    seen.clear();
    lv_obj_t* o = lv_obj_class_create_obj(&derived, d.screen());
    // Constructors and the theme run here, not in the create call, which only allocates and links
    // the object.
    lv_obj_class_init_obj(o);
    EXPECT_EQ(seen, (std::vector<std::string>{"obj", "derived"}));
    EXPECT_EQ(lv_obj_get_class(o), &derived);
    // This check follows the base classes, while lv_obj_check_type accepts only the exact class.
    EXPECT_TRUE(lv_obj_has_class(o, &lv_obj_class));
    EXPECT_FALSE(lv_obj_check_type(o, &lv_obj_class));
    // The theme lives on this function's stack, so the display must let go of it before the test
    // returns.
    lv_display_set_theme(d.disp, nullptr);
}

TEST_F(Style, AnotherPartInheritsFromItsOwnMainPartBeforeTheParent) {
    lv_obj_t* parent = lv_obj_create(d.screen());
    lv_obj_t* child = lv_obj_create(parent);
    lv_obj_set_style_text_color(parent, lv_color_hex(0x123456), 0);
    lv_obj_set_style_text_color(child, lv_color_hex(0x00FF00), LV_PART_MAIN);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(child, LV_PART_SCROLLBAR)), 0xFF00FF00u);
    lv_obj_set_style_text_color(child, lv_color_hex(0x0000FF), LV_PART_SCROLLBAR);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(child, LV_PART_SCROLLBAR)), 0xFF0000FFu);
}

TEST_F(Style, RemoveStyleMatchesPartAndStateWildcardsSeparately) {
    lv_obj_t* o = lv_obj_create(d.screen());
    lv_obj_add_style(o, &a, LV_PART_MAIN);
    lv_obj_add_style(o, &focused, LV_PART_MAIN | LV_STATE_FOCUSED);
    lv_obj_add_style(o, &focused, LV_PART_INDICATOR | LV_STATE_FOCUSED);
    lv_obj_add_style(o, &disabled, LV_PART_INDICATOR | LV_STATE_DISABLED);
    // This focused local value is not the shared style, so removing that style by pointer leaves
    // it in place.
    lv_obj_set_style_radius(o, 9, LV_PART_MAIN | LV_STATE_FOCUSED);
    lv_obj_add_state(o, LV_STATE_FOCUSED | LV_STATE_DISABLED);
    // Any part, one state: both focused uses of the style go, the disabled one stays.
    EXPECT_TRUE(lv_obj_remove_style(o, &focused, LV_PART_ANY | LV_STATE_FOCUSED));
    // Five uses were attached; two went, leaving a, disabled and the local style.
    EXPECT_EQ(o->style_cnt, 3u);
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_INDICATOR), 4);
    EXPECT_FALSE(lv_obj_remove_style(o, &focused, LV_PART_ANY | LV_STATE_FOCUSED));
    // One part, any state, any style: the main part's shared and local styles go.
    EXPECT_TRUE(lv_obj_remove_style(o, nullptr, LV_PART_MAIN | LV_STATE_ANY));
    // The null style pointer matched both a and the local style, so only disabled on the indicator
    // is left.
    EXPECT_EQ(o->style_cnt, 1u);
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_MAIN), 0);
    EXPECT_EQ(lv_obj_get_style_radius(o, LV_PART_INDICATOR), 4);
}

}  // namespace
