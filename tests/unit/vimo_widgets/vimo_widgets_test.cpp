// The timer application's widgets in-process: "Gui" on both display services and panel models,
// what they draw read from the gui's frame buffers and their LVGL objects.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "lvgl_fonts.h"
#include "tavo_kernel.h"
#include "timer_label.h"

namespace {

using guitest::Bytes;
using guitest::frame_of;
using guitest::refresh;

Widget* front_root(guitest::Rig& rig) {
    return gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
}

// The text a Label widget shows: its inner LVGL label's.
std::string label_text(lv_obj_t* label) {
    return lv_label_get_text(lv_obj_get_child(label, 0));
}

struct TimerLabelParts {
    lv_obj_t* main;
    lv_obj_t* seconds;
    lv_obj_t* bottom;
};

TimerLabelParts parts_of(TimerLabel* label) {
    lv_obj_t* obj = &timer_label_get_base(label)->base;
    lv_obj_t* top = lv_obj_get_child(obj, 0);
    return {lv_obj_get_child(top, 0), lv_obj_get_child(top, 1), lv_obj_get_child(obj, 1)};
}

TEST(VimoWidgets, TimerLabelShowsMinutesOrHoursWithTheFontThatFits) {
    struct Case {
        uint32_t time_s;
        const char* main;
        const char* seconds;  // null: hidden
        const lv_font_t* font;
    };
    const Case cases[] = {
        {0, "00:00", nullptr, &lv_font_ark_numerals_regular_10},
        {59, "00:59", nullptr, &lv_font_ark_numerals_regular_10},
        {3599, "59:59", nullptr, &lv_font_ark_numerals_regular_10},
        {3600, "1:00", "00", &lv_font_ark_numerals_regular_10},
        {35999, "9:59", "59", &lv_font_ark_numerals_regular_10},
        {36000, "10:00", "00", &lv_font_ark_numerals_condensed_10},
        {86400, "24:00", "00", &lv_font_ark_numerals_condensed_10},
        {UINT32_MAX, "1193046:28", "15", &lv_font_ark_numerals_condensed_10},
    };
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        TimerLabel* label = timer_label_alloc(front_root(rig));
        const TimerLabelParts parts = parts_of(label);
        EXPECT_EQ(label_text(parts.bottom), "LEFT");
        for(const Case& c : cases) {
            timer_label_set_time(label, c.time_s);
            EXPECT_EQ(label_text(parts.main), c.main) << c.time_s;
            EXPECT_EQ(lv_obj_get_style_text_font(parts.main, LV_PART_MAIN), c.font) << c.time_s;
            EXPECT_EQ(!lv_obj_has_flag(parts.seconds, LV_OBJ_FLAG_HIDDEN), c.seconds != nullptr) << c.time_s;
            if(c.seconds) {
                EXPECT_EQ(label_text(parts.seconds), c.seconds) << c.time_s;
            }
        }
        EXPECT_EQ(lv_obj_get_style_text_font(parts.seconds, LV_PART_MAIN), &lv_font_ark_numerals_small_10);
        widget_free(timer_label_get_base(label));
        gui_unlock(rig.gui);
    });
}

TEST(VimoWidgets, TimerLabelBlinksThreeTimesAtZero) {
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        TimerLabel* label = timer_label_alloc(front_root(rig));
        lv_obj_t* obj = &timer_label_get_base(label)->base;
        timer_label_set_time(label, 0);
        gui_unlock(rig.gui);
        const uint32_t start = tavo_get_tick();
        std::vector<uint32_t> dark_at;  // when the opacity reached 0, from the call
        bool was_dark = false;
        int dimmest = 255;  // the brightest pixel of the front's darkest frame
        while(tavo_get_tick() - start < 3000) {
            gui_lock(rig.gui);
            const bool dark = lv_obj_get_style_opa(obj, LV_PART_MAIN) == LV_OPA_TRANSP;
            gui_unlock(rig.gui);
            if(dark && !was_dark) dark_at.push_back(tavo_get_tick() - start);
            const Bytes frame = frame_of(rig, GuiDisplayIdFront);
            dimmest = std::min(dimmest, int(*std::max_element(frame.begin(), frame.end())));
            was_dark = dark;
            tavo_delay_ms(4);
        }
        ASSERT_EQ(dark_at.size(), 3u);
        EXPECT_NEAR(double(dark_at[0]), 666.0, 40.0);
        EXPECT_LT(dimmest, 64);
        gui_lock(rig.gui);
        EXPECT_EQ(lv_obj_get_style_opa(obj, LV_PART_MAIN), LV_OPA_COVER);
        gui_unlock(rig.gui);
        refresh();
        EXPECT_FALSE(guitest::blank(frame_of(rig, GuiDisplayIdFront)));
    });
}

}  // namespace
