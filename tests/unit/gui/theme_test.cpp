// Both themes as the gui installs them: rows matched by exact class name, the screen's styles
// and the font roles.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "lvgl_fonts.h"
#include "widget.h"

namespace {

using guitest::Rig;

// Module-like classes that only carry a name the themes know (or do not know).
constexpr lv_obj_class_t named_class(const char* name, lv_obj_class_theme_inheritable_t inheritable) {
    // Derives from the widget class with no callbacks of its own and the instance size of a
    // Widget, so that the name and the inherit flag are all that set these classes apart.
    return lv_obj_class_t{&widget_class, nullptr, nullptr, nullptr, nullptr, name, 0, 0,
                          LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(Widget),
                          inheritable};
}
// The only one of these classes that lets the theme apply its base's row as well, which is why it
// can end up with styles from two rows.
const lv_obj_class_t label_class = named_class("widget-label", LV_OBJ_CLASS_THEME_INHERITABLE_TRUE);
const lv_obj_class_t image_class = named_class("widget-image", LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
const lv_obj_class_t unknown_class = named_class("widget-unknown", LV_OBJ_CLASS_THEME_INHERITABLE_FALSE);
// Derives from the plain object class, not from the widget class, so its instance size is that of
// lv_obj_t.
const lv_obj_class_t menu_item_class = {&lv_obj_class, nullptr, nullptr, nullptr, nullptr, "menu-item", 0, 0,
                                        LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE,
                                        sizeof(lv_obj_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};

// Creating only allocates the object and links it to its parent. The theme is applied during
// initialisation, so styles can be checked only after both steps.
lv_obj_t* make(const lv_obj_class_t* class_p, Widget* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, &parent->base);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The display chosen here decides which theme the children get, since each display has its own.
Widget* main_root(Rig& rig, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), display);
}

// The conversion puts an opaque alpha in the top byte, so white comes out as 0xFFFFFFFF. The mask
// leaves 0xFFFFFF to compare with.
uint32_t rgb(lv_color_t c) {
    return lv_color_to_u32(c) & 0xFFFFFF;
}

TEST(ThemeTest, RowsMatchTheExactClassNameOnEachDisplay) {
    guitest::run([](Rig& rig) {
        // The test creates and changes objects directly, so it holds the gui's lock until its last
        // check.
        gui_lock(rig.gui);
        struct Case {
            GuiDisplayId display;
            uint32_t normal_text;
        };
        for(Case c : {Case{GuiDisplayIdBack, 0xAAAAAA}, Case{GuiDisplayIdFront, 0x666666}}) {
            Widget* parent = main_root(rig, c.display);
            Widget* widget = widget_alloc(parent);
            // The plain widget is the baseline: its grey differs between the displays, which shows
            // that each one uses its own theme.
            EXPECT_EQ(rgb(lv_obj_get_style_text_color(&widget->base, LV_PART_MAIN)), c.normal_text);
            // The label row adds `focused` over the widget row it inherits: white text.
            lv_obj_t* label = make(&label_class, parent);
            EXPECT_EQ(rgb(lv_obj_get_style_text_color(label, LV_PART_MAIN)), 0xFFFFFFu) << c.display;
            // Neither a listed module without a row nor an unlisted class takes its base's row.
            for(const lv_obj_class_t* plain : {&image_class, &unknown_class}) {
                lv_obj_t* obj = make(plain, parent);
                // Counts the attached styles instead of reading a colour, because a text colour
                // can also be inherited from the parent and would not prove that no row matched.
                EXPECT_EQ(obj->style_cnt, 0u) << plain->name << " on " << c.display;
            }
        }
        // On the back a focused menu row is drawn inverted; unfocused it has no background.
        lv_obj_t* item = make(&menu_item_class, main_root(rig, GuiDisplayIdBack));
        EXPECT_EQ(lv_obj_get_style_bg_opa(item, LV_PART_MAIN), LV_OPA_TRANSP);
        // The padding shows that the row matched even though the unfocused item has no visible
        // background.
        EXPECT_EQ(lv_obj_get_style_pad_top(item, LV_PART_MAIN), 4);
        // Sets the state by hand, with no input group involved. The same getters then resolve to
        // the styles for the focused state.
        lv_obj_add_state(item, LV_STATE_FOCUSED);
        EXPECT_EQ(lv_obj_get_style_bg_opa(item, LV_PART_MAIN), LV_OPA_COVER);
        EXPECT_EQ(rgb(lv_obj_get_style_bg_color(item, LV_PART_MAIN)), 0xFFFFFFu);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(item, LV_PART_MAIN)), 0u);
        // On the front it only turns its text white.
        lv_obj_t* front_item = make(&menu_item_class, main_root(rig, GuiDisplayIdFront));
        lv_obj_add_state(front_item, LV_STATE_FOCUSED);
        // The background stays transparent, so on this display the text colour alone marks the
        // focused row.
        EXPECT_EQ(lv_obj_get_style_bg_opa(front_item, LV_PART_MAIN), LV_OPA_TRANSP);
        EXPECT_EQ(rgb(lv_obj_get_style_text_color(front_item, LV_PART_MAIN)), 0xFFFFFFu);
        gui_unlock(rig.gui);
    });
}

TEST(ThemeTest, ScreensScrollbarsAndFontRoles) {
    guitest::run([](Rig& rig) {
        gui_lock(rig.gui);
        struct Case {
            GuiDisplayId display;
            int32_t scrollbar_width;
            const lv_font_t* small;
            const lv_font_t* normal;
            const lv_font_t* large;
        };
        // The back has a scrollbar 3 wide and uses one font for both the normal and the large
        // role. The front has a scrollbar width of 0 and a different font for each role.
        for(Case c : {Case{GuiDisplayIdBack, 3, &lv_font_tiny5_8, &lv_font_cubic_12, &lv_font_cubic_12},
                      Case{GuiDisplayIdFront, 0, &lv_font_tiny_6, &lv_font_tiny5_8,
                           &lv_font_ark_numerals_regular_10}}) {
            // Reaches the screen through a root widget on the wanted display, so the style and
            // font lookups below use that display's theme.
            lv_obj_t* screen = lv_obj_get_screen(&main_root(rig, c.display)->base);
            EXPECT_EQ(lv_obj_get_style_bg_opa(screen, LV_PART_MAIN), LV_OPA_COVER);
            EXPECT_EQ(rgb(lv_obj_get_style_bg_color(screen, LV_PART_MAIN)), 0u);
            // Scrollbar styles belong to a separate part of the same object, so the colour under
            // this selector is independent of the black background checked above.
            EXPECT_EQ(lv_obj_get_style_width(screen, LV_PART_SCROLLBAR), c.scrollbar_width);
            EXPECT_EQ(rgb(lv_obj_get_style_bg_color(screen, LV_PART_SCROLLBAR)), 0xFFFFFFu);
            EXPECT_EQ(lv_theme_get_font_small(screen), c.small);
            EXPECT_EQ(lv_theme_get_font_normal(screen), c.normal);
            EXPECT_EQ(lv_theme_get_font_large(screen), c.large);
            Widget* widget = widget_alloc(main_root(rig, c.display));
            // The widget sets no font itself, so the normal role must reach it through the theme
            // or its parents.
            EXPECT_EQ(lv_obj_get_style_text_font(&widget->base, LV_PART_MAIN), c.normal);
        }
        gui_unlock(rig.gui);
    });
}

}  // namespace
