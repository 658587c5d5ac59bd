// The slider as the settings application uses it: on the Main layer of the gui's rig, stepped by
// the keys the gui routes to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_fixture.hpp"
#include "slider_view.h"

namespace {

// Filled by position in parts_of, so the field order must follow the order of that return list.
struct Parts {
    lv_obj_t* bar;
    lv_obj_t* left;
    lv_obj_t* value;
    lv_obj_t* right;
};

// Children in the order the slider makes them: the bar, the text row, then the level images.
Parts parts_of(SliderView* slider) {
    lv_obj_t* obj = reinterpret_cast<lv_obj_t*>(slider);
    // Child 1 is the text row, and its own children are left arrow, value and right arrow.
    lv_obj_t* row = lv_obj_get_child(obj, 1);
    return {lv_obj_get_child(obj, 0), lv_obj_get_child(row, 0), lv_obj_get_child(row, 1), lv_obj_get_child(row, 2)};
}

lv_obj_t* level_image(SliderView* slider, int32_t index) {
    // Skips the bar and the text row. The index counts images in the order they were added, not by
    // level.
    return lv_obj_get_child(reinterpret_cast<lv_obj_t*>(slider), 2 + index);
}

bool shown(lv_obj_t* obj) {
    // Looks at the object's own flag only, so a hidden parent goes unnoticed.
    return !lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// One snapshot of what the slider displays, compared as a whole so that a step which updates the
// text but forgets an arrow or image still fails.
struct Shown {
    std::string text;
    int32_t bar;
    bool left_disabled;
    bool right_disabled;
    bool on_image;
    bool off_image;

    bool operator==(const Shown&) const = default;
};

// Lets a failed comparison print both snapshots in readable form.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << s.text << " bar " << s.bar << " arrows " << s.left_disabled << s.right_disabled << " images "
               << s.on_image << s.off_image;
}

// Takes the gui lock itself, so the tests call it after releasing theirs. The label's text is
// copied into the string before the unlock.
Shown shown_by(guitest::Rig& rig, SliderView* slider) {
    gui_lock(rig.gui);
    const Parts p = parts_of(slider);
    // Assumes at least two level images, the "on" image added first and the "off" image second.
    Shown s{lv_label_get_text(p.value), lv_bar_get_value(p.bar), lv_obj_has_state(p.left, LV_STATE_DISABLED),
            lv_obj_has_state(p.right, LV_STATE_DISABLED), shown(level_image(slider, 0)),
            shown(level_image(slider, 1))};
    gui_unlock(rig.gui);
    return s;
}

void record(int32_t value, void* context) {
    static_cast<std::vector<int32_t>*>(context)->push_back(value);
}

// Fetches the root while the caller holds the gui lock.
Widget* front_root(guitest::Rig& rig) {
    return gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
}

// A volume of 33 % (off the step) moves by 5 from there, the last step clamped to the bound; at a
// bound the key is not the slider's and nothing is reported.
TEST(SliderView, StepsFromAnOffGridValueAndStopsAtEitherBound) {
    guitest::run([](guitest::Rig& rig) {
        std::vector<int32_t> reported;
        gui_lock(rig.gui);
        SliderView* slider = slider_view_alloc(front_root(rig));
        slider_view_set_range(slider, 0, 100);
        slider_view_set_step(slider, 5);
        slider_view_set_value(slider, 33);
        slider_view_set_suffix(slider, "%");
        // The image with the highest level not above the value is shown: 33 picks level 1, and 0
        // picks level 0. They are added from high to low, so image 0 is the "on" one.
        slider_view_add_level_image(slider, 1, "/ext/on.bin");
        slider_view_add_level_image(slider, 0, "/ext/off.bin");
        slider_view_set_callback(slider, record, &reported);
        gui_unlock(rig.gui);
        EXPECT_EQ(shown_by(rig, slider), (Shown{"33%", 33, false, false, true, false}));

        // Thirteen presses go from 38 to 98, the fourteenth would reach 103 and is clamped to 100,
        // and the fifteenth reports nothing.
        for(int i = 0; i < 15; i++) guitest::publish(rig, InputKeyUp, InputTypeShort);
        std::vector<int32_t> up;
        for(int32_t v = 38; v < 100; v += 5) up.push_back(v);
        up.push_back(100);
        EXPECT_EQ(reported, up);
        EXPECT_EQ(shown_by(rig, slider), (Shown{"100%", 100, false, true, true, false}));

        reported.clear();
        // Neither a long press nor Ok may add a report. Of the 21 Down presses, 20 lead from 95 to
        // 0 and the last finds the slider at its bound, hence exactly 20 entries.
        guitest::publish(rig, InputKeyUp, InputTypeLong);
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        for(int i = 0; i < 21; i++) guitest::publish(rig, InputKeyDown, InputTypeShort);
        ASSERT_EQ(reported.size(), 20U);
        EXPECT_EQ(reported.front(), 95);
        EXPECT_EQ(reported.back(), 0);
        EXPECT_EQ(shown_by(rig, slider), (Shown{"0%", 0, true, false, false, true}));

        // Set from the application: clamped into a new range, never reported.
        gui_lock(rig.gui);
        // The value 0 lies below the new range and becomes 10, which is the lower bound, so the
        // left arrow is disabled. A null suffix leaves the bare number.
        slider_view_set_range(slider, 10, 20);
        slider_view_set_suffix(slider, nullptr);
        gui_unlock(rig.gui);
        EXPECT_EQ(shown_by(rig, slider), (Shown{"10", 10, true, false, true, false}));
        gui_lock(rig.gui);
        // Clamped to 20. The count of reports below is still that of the key presses.
        slider_view_set_value(slider, 1000);
        gui_unlock(rig.gui);
        EXPECT_EQ(shown_by(rig, slider), (Shown{"20", 20, false, true, true, false}));
        EXPECT_EQ(reported.size(), 20U);

        gui_lock(rig.gui);
        slider_view_free(slider);
        gui_unlock(rig.gui);
    });
}

TEST(SliderView, TheBarsIndicatorIsOpaqueWithTheGivenHorizontalGradient) {
    guitest::run([](guitest::Rig& rig) {
        // Held for the whole test, as it reads LVGL objects directly and needs no key handling.
        gui_lock(rig.gui);
        SliderView* slider = slider_view_alloc(front_root(rig));
        slider_view_set_bar_gradient(slider, color_hex_to_rgb(0x104224), color_hex_to_rgb(0x16A34A));
        lv_obj_t* bar = parts_of(slider).bar;
        // The colours are set on the indicator part, and full opacity keeps what lies behind from
        // mixing into them.
        EXPECT_EQ(lv_obj_get_style_bg_opa(bar, LV_PART_INDICATOR), LV_OPA_COVER);
        const lv_color_t start = lv_obj_get_style_bg_color(bar, LV_PART_INDICATOR);
        const lv_color_t end = lv_obj_get_style_bg_grad_color(bar, LV_PART_INDICATOR);
        // Compared channel by channel as integers, so a failure prints numbers: 0x104224 splits
        // into 0x10, 0x42 and 0x24.
        EXPECT_EQ((std::vector<int>{start.red, start.green, start.blue}), (std::vector<int>{0x10, 0x42, 0x24}));
        EXPECT_EQ((std::vector<int>{end.red, end.green, end.blue}), (std::vector<int>{0x16, 0xA3, 0x4A}));
        EXPECT_EQ(lv_obj_get_style_bg_grad_dir(bar, LV_PART_INDICATOR), LV_GRAD_DIR_HOR);
        EXPECT_STREQ(lv_obj_get_class(reinterpret_cast<lv_obj_t*>(slider))->name, "widget-slider-view");
        slider_view_free(slider);
        gui_unlock(rig.gui);
    });
}

TEST(SliderViewDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*misuse)(SliderView*);
    };
    const Case cases[] = {
        {"a range with min above max", [](SliderView* s) { slider_view_set_range(s, 5, 4); }},
        {"a step of 0", [](SliderView* s) { slider_view_set_step(s, 0); }},
        {"a level image without a path", [](SliderView* s) { slider_view_add_level_image(s, 0, nullptr); }},
        {"no slider", [](SliderView*) { slider_view_set_value(nullptr, 1); }},
    };
    for(const Case& c : cases) {
        // Each case runs in its own child process, which must end with code 3 inside the misuse
        // call, so the lock is not released here.
        EXPECT_EXIT(guitest::run([&](guitest::Rig& rig) {
                        gui_lock(rig.gui);
                        // A valid slider is made for every case, even the one that ignores it and
                        // passes null.
                        c.misuse(slider_view_alloc(front_root(rig)));
                    }),
                    ::testing::ExitedWithCode(3), "tavo_check failed")
            << c.name;
    }
}

}  // namespace
