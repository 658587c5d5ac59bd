// The timer application's widgets in-process: "Gui" on both display services and panel models,
// what they draw read from the gui's frame buffers and their LVGL objects.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "lvgl_fonts.h"
#include "tavo_kernel.h"
#include "progress_bar.h"
#include "anim_menu.h"
#include "overview_label.h"
#include "pause_overlay.h"
#include "progress_view.h"
#include "timer_card.h"
#include "timer_indicator.h"
#include "timer_label.h"
#include "transition_overlay.h"

namespace {

using guitest::Bytes;
using guitest::frame_of;
using guitest::refresh;

// Gives the Main layer's root widget on the front display, the parent of the widgets the front
// tests build. Where a test holds no LVGL object for its widget, it asks this root for child -1,
// the last one added, so such a lookup must come before another sibling is created. Callers hold
// the gui lock around it.
Widget* front_root(guitest::Rig& rig) {
    return gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
}

// An RGB888 .anim file of `frames` frames; frame i at (x, y) is 0xRRGGBB value(i, x, y).
std::string anim_file_rgb(uint32_t fps, uint32_t width, uint32_t height, uint32_t frames,
                          const std::function<uint32_t(uint32_t, uint32_t, uint32_t)>& value) {
    // Builds the file in memory: a header of seven 32-bit words, 28 bytes in all, then the frames
    // one after another without padding. Width lands at byte 16 and height at byte 20, where
    // frames_in() reads them back.
    std::string file;
    // Words are written low byte first by shifting 0, 8, 16 and 24 bits; the cast to char keeps
    // the low byte of each shift. A width of 71 becomes the bytes 47 00 00 00 in hex.
    for(uint32_t word : {105u, 0u, fps, 3u, width, height, frames})
        for(int shift = 0; shift < 32; shift += 8) file.push_back(char(word >> shift));
    // Frame, then row, then column: this nesting fixes the order of the pixel data, and the
    // comparisons with frame buffers count on rows being contiguous.
    for(uint32_t i = 0; i < frames; i++)
        for(uint32_t y = 0; y < height; y++)
            for(uint32_t x = 0; x < width; x++) {
                const uint32_t rgb = value(i, x, y);
                // Shifting from the low end stores blue, then green, then red, the order the tests
                // read from the front's frame buffer. A value of 0x112233 is stored as 33 22 11.
                for(int shift = 0; shift < 24; shift += 8) file.push_back(char(rgb >> shift));
            }
    return file;
}

// The same in grey: every byte of frame i at (x, y) is value(i, x, y).
std::string anim_file(uint32_t fps, uint32_t width, uint32_t height, uint32_t frames,
                      const std::function<uint8_t(uint32_t, uint32_t, uint32_t)>& value) {
    // Multiplying a byte by 0x010101 copies it into the three colour channels without carries: 100
    // is 0x64 and becomes 0x646464. The callback returns uint8_t, so a value above 255 would wrap
    // before it gets here.
    return anim_file_rgb(fps, width, height, frames,
                         [&](uint32_t i, uint32_t x, uint32_t y) { return value(i, x, y) * 0x010101u; });
}

// The text a Label widget shows: its inner LVGL label's.
std::string label_text(lv_obj_t* label) {
    // Returns a copy, so the result stays good after the widget changes its text or is freed. It
    // needs a Label widget whose first child is the LVGL label; handing it the inner label itself
    // would look one level too deep.
    return lv_label_get_text(lv_obj_get_child(label, 0));
}

// Pointers into a TimerLabel's object tree. They own nothing and go stale when the label is freed.
struct TimerLabelParts {
    lv_obj_t* main;
    lv_obj_t* seconds;
    lv_obj_t* bottom;
};

// Finds the parts by their place in the tree: the widget's child 0 is the top row, holding the
// main digits and then the seconds, and its child 1 is the caption below. A change in the order
// the widget creates its children breaks this lookup before anything else.
TimerLabelParts parts_of(TimerLabel* label) {
    lv_obj_t* obj = &timer_label_get_base(label)->base;
    lv_obj_t* top = lv_obj_get_child(obj, 0);
    return {lv_obj_get_child(top, 0), lv_obj_get_child(top, 1), lv_obj_get_child(obj, 1)};
}

// Walks one label through both formats and checks text, visibility and font after each change.
// Under an hour the main part is minutes and seconds and the seconds part is hidden; from 3600 s
// on the main part is hours and minutes and the seconds move to their own small label.
TEST(VimoWidgets, TimerLabelShowsMinutesOrHoursWithTheFontThatFits) {
    struct Case {
        uint32_t time_s;
        const char* main;
        const char* seconds;  // null: hidden
        const lv_font_t* font;
    };
    // The pairs sit on both sides of each switch: 3599/3600 for the format, 35999/36000 for the
    // font. "00:59" is as long as "10:00" yet keeps the regular font, because no seconds stand
    // beside it. The largest value, 4294967295 s, is 1193046 h (4294965600 s) plus 1695 s, which
    // is 28 min 15 s; hours are neither wrapped at 24 nor cut.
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
            // Visibility is compared first and the text only when the seconds should show, so what
            // a hidden seconds label still contains is left open.
            EXPECT_EQ(!lv_obj_has_flag(parts.seconds, LV_OBJ_FLAG_HIDDEN), c.seconds != nullptr) << c.time_s;
            if(c.seconds) {
                EXPECT_EQ(label_text(parts.seconds), c.seconds) << c.time_s;
            }
        }
        // Read once after the loop: the small font belongs to the seconds part whatever the main
        // part uses, here after the widest text.
        EXPECT_EQ(lv_obj_get_style_text_font(parts.seconds, LV_PART_MAIN), &lv_font_ark_numerals_small_10);
        widget_free(timer_label_get_base(label));
        gui_unlock(rig.gui);
    });
}

// Setting zero on a new label is enough to start the blinking; no countdown has to come first. The
// test samples opacity and pixels side by side for three seconds, so it covers both the style
// value and what really reaches the frame buffer.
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
        // The lock is taken for the opacity alone and given back before the frame is read and the
        // delay runs, so the gui can keep animating between samples.
        while(tavo_get_tick() - start < 3000) {
            gui_lock(rig.gui);
            const bool dark = lv_obj_get_style_opa(obj, LV_PART_MAIN) == LV_OPA_TRANSP;
            gui_unlock(rig.gui);
            // Counts the step from visible to dark, not dark samples: several samples 4 ms apart
            // can fall into the same dark phase and must count as one blink.
            if(dark && !was_dark) dark_at.push_back(tavo_get_tick() - start);
            const Bytes frame = frame_of(rig, GuiDisplayIdFront);
            // Takes the brightest byte of this frame and keeps the lowest such value of the run. A
            // single bright pixel keeps a frame from counting as dark, so a low result means that
            // some whole frame was dark.
            dimmest = std::min(dimmest, int(*std::max_element(frame.begin(), frame.end())));
            was_dark = dark;
            tavo_delay_ms(4);
        }
        // Exactly three: the window of 3000 ms is meant to outlast the blinking, so a fourth blink
        // would show up here too. It is an ASSERT because the next line reads element 0.
        ASSERT_EQ(dark_at.size(), 3u);
        EXPECT_NEAR(double(dark_at[0]), 666.0, 40.0);
        EXPECT_LT(dimmest, 64);
        gui_lock(rig.gui);
        // The blinking must end with the label fully opaque; the frame read after the refresh then
        // confirms that the digits are back on the display.
        EXPECT_EQ(lv_obj_get_style_opa(obj, LV_PART_MAIN), LV_OPA_COVER);
        gui_unlock(rig.gui);
        refresh();
        EXPECT_FALSE(guitest::blank(frame_of(rig, GuiDisplayIdFront)));
    });
}

// Frame i of the bar is grey 100 + i; the trough is blue.
TEST(VimoWidgets, ProgressBarSlidesInByTheClampedFractionAndPlaysItsFramesOnce) {
    // The file has 80 frames although the bar should stop at 59: greys 160 to 179 exist so that
    // running past the end would be visible as an index above 59. With 100 as the base, no frame
    // is mistaken for black.
    const std::string bar_file = anim_file(25, 71, 1, 80, [](uint32_t i, uint32_t, uint32_t) { return 100 + i; });
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            ProgressBar* bar = progress_bar_alloc(front_root(rig));
            // A pure blue trough has unequal blue and green bytes, which lets the sampling below
            // tell it from the grey bar by comparing two bytes.
            const ProgressBarPreset preset{"/ext/bar.anim", Color{.b = 255, .g = 0, .r = 0}};
            progress_bar_set_preset(bar, &preset);
            lv_obj_t* image = lv_obj_get_child(&progress_bar_get_base(bar)->base, 0);
            gui_unlock(rig.gui);
            struct Case {
                float fraction;
                int32_t x;
            };
            // The bar slides over 70 px, so its offset is 70 x fraction - 70, cut toward zero:
            // 0.25 gives 17.5 - 70 = -52.5, hence -52. Values above 1 are clamped to 1, and NAN
            // counts as 0. The step from 1.0 to 1.5 keeps the offset at 0 and must still replay
            // the frames from the start.
            const Case cases[] = {{0.5f, -35}, {0.0f, -70}, {1.0f, 0}, {1.5f, 0}, {NAN, -70}, {0.25f, -52}};
            for(const Case& c : cases) {
                gui_lock(rig.gui);
                progress_bar_set_value(bar, c.fraction);
                EXPECT_EQ(lv_obj_get_style_x(image, LV_PART_MAIN), c.x) << c.fraction;
                gui_unlock(rig.gui);
                // The frames shown (by the grey of the leftmost pixel) run 0..59 and stop there.
                refresh();  // past the frame shown before the call
                std::vector<int> shown;
                const uint32_t start = tavo_get_tick();
                uint32_t last_at = 0;  // when frame 59 first showed
                // Ends 300 ms after frame 59 was first seen, or after 4 s if it never comes. The
                // extra 300 ms gives a wrong continuation time to show: frame 60 would become the
                // last index, and a jump back to 0 would break the sorted order.
                while(tavo_get_tick() - start < 4000 && (last_at == 0 || tavo_get_tick() - last_at < 300)) {
                    const Bytes frame = frame_of(rig, GuiDisplayIdFront);
                    // The leftmost pixel belongs to the bar in each case, even at fraction 0: the
                    // image is 71 px wide and moved by -70, so its last column still covers x = 0.
                    const int index = frame[0] - 100;
                    // Keeps grey pixels of at least 100 and records an index when it differs from
                    // the last one. Black and the blue trough are passed over instead of being
                    // recorded as frames.
                    if(frame[1] == frame[0] && index >= 0 && (shown.empty() || shown.back() != index))
                        shown.push_back(index);
                    if(index == 59 && last_at == 0) last_at = tavo_get_tick();
                    tavo_delay_ms(4);
                }
                ASSERT_FALSE(shown.empty()) << c.fraction;
                // Up to two frames may pass between the call and the first sample, so the start is
                // checked as at most 2, not exactly 0.
                EXPECT_LE(shown.front(), 2) << c.fraction;
                EXPECT_EQ(shown.back(), 59) << c.fraction;
                EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << c.fraction;
                // The bar covers x < 71 + offset; the trough shows to its right.
                const Bytes frame = frame_of(rig, GuiDisplayIdFront);
                // Number of columns under the bar: offset -35 leaves 36 of them (x 0 to 35), -52
                // leaves 19, and -70 leaves one. At offset 0 the result is 71, one more than the
                // 70 columns looped over.
                const int32_t covered = 71 + c.x;
                for(int32_t x = 0; x < 70; x++) {
                    const uint8_t* px = &frame[size_t(x) * 3];
                    if(x < covered)
                        EXPECT_EQ(px[0], 159) << c.fraction << " at " << x << ": " << int(px[0]) << "," << int(px[1]) << "," << int(px[2]);
                    else
                        EXPECT_TRUE(px[0] == 255 && px[1] == 0 && px[2] == 0) << c.fraction << " at " << x << ": " << int(px[0]) << "," << int(px[1]) << "," << int(px[2]);
                }
            }
            gui_lock(rig.gui);
            progress_bar_free(bar);
            gui_unlock(rig.gui);
        },
        {{"/ext/bar.anim", bar_file}});
}

// The five files have separate grey ranges (10, 50, 80, 110 and 200 upwards), so one pixel tells
// both the file and the frame. The state goes to WorkBig first, because the narrowing is a step
// between the big and the small work state.
TEST(VimoWidgets, TimerIndicatorNarrowsFromBigWorkThenLoopsTheWorkFile) {
    // Makes a frame function whose grey is base + frame index. The inner lambda copies base, since
    // it is called after the outer one has returned and a reference would dangle.
    auto grey = [](uint8_t base) {
        return [base](uint32_t i, uint32_t, uint32_t) { return uint8_t(base + i); };
    };
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            TimerIndicator* indicator = timer_indicator_alloc(front_root(rig));
            lv_obj_t* obj = &anim_image_get_base(timer_indicator_get_anim_image(indicator))->base;
            EXPECT_STREQ(lv_obj_get_class(obj)->name, "widget-timer-indicator");
            const TimerIndicatorAnimSources sources{
                {"/ext/work.anim", "/ext/rest.anim", "/ext/work_big.anim", "/ext/rest_big.anim"}, {"/ext/off.anim"}};
            timer_indicator_set_anim_sources(indicator, &sources);
            timer_indicator_set_state(indicator, TimerIndicatorStateWorkBig);
            gui_unlock(rig.gui);
            refresh();
            // Grey 10 is frame 0 of the big work file, so a new state starts its file from the
            // beginning.
            EXPECT_EQ(frame_of(rig, GuiDisplayIdFront)[0], 10);
            gui_lock(rig.gui);
            timer_indicator_set_state(indicator, TimerIndicatorStateWork);
            gui_unlock(rig.gui);
            std::vector<int32_t> widths;
            std::vector<int> shown;  // the pixel at (0, 0), by change
            const uint32_t start = tavo_get_tick();
            uint32_t work_at = 0;  // when the Work file first showed
            while(tavo_get_tick() - start < 1200) {
                gui_lock(rig.gui);
                // LVGL works out sizes lazily; without this the width read next could be from
                // before the latest step of the animation.
                lv_obj_update_layout(obj);
                const int32_t width = lv_obj_get_width(obj);
                gui_unlock(rig.gui);
                if(widths.empty() || widths.back() != width) widths.push_back(width);
                const int pixel = frame_of(rig, GuiDisplayIdFront)[0];
                // Grey 50 is frame 0 of the Work file. Zero stands for "not seen yet", so if the
                // file never shows, the check for at least 666 ms fails rather than passing by
                // accident.
                if(pixel == 50 && work_at == 0) work_at = tavo_get_tick() - start;
                if(shown.empty() || shown.back() != pixel) shown.push_back(pixel);
                tavo_delay_ms(4);
            }
            // 70 down to 40, never back, then the Work file after 666 ms.
            ASSERT_GE(widths.size(), 5u);
            EXPECT_EQ(widths.front(), 70);
            EXPECT_EQ(widths.back(), 40);
            // Sorted when read backwards means that the widths never grow from one sample to the
            // next. Together with at least five different widths this tells a gradual narrowing
            // from a single jump.
            EXPECT_TRUE(std::is_sorted(widths.rbegin(), widths.rend()));
            EXPECT_GE(work_at, 666u);
            EXPECT_LE(work_at, 666u + 100u);
            // The transition's frames (200..), then the Work file's (50..54) round and round.
            const auto first_work = std::find(shown.begin(), shown.end(), 50);
            ASSERT_NE(first_work, shown.end());
            EXPECT_TRUE(std::any_of(shown.begin(), first_work, [](int p) { return p >= 200; }));
            // The list holds changes, so two entries of 50 are two separate starts of the loop.
            // Five frames at 24 fps take about 208 ms, which leaves room for a second start even
            // if the file first shows at the latest allowed 766 ms.
            EXPECT_GE(std::count(first_work, shown.end(), 50), 2);
            EXPECT_TRUE(std::all_of(first_work, shown.end(), [](int p) { return p >= 50 && p <= 54; }));
            gui_lock(rig.gui);
            // The indicator is released through the base widget of its anim image, the same object
            // whose class name and width were checked above.
            widget_free(anim_image_get_base(timer_indicator_get_anim_image(indicator)));
            gui_unlock(rig.gui);
        },
        {{"/ext/work.anim", anim_file(24, 40, 14, 5, grey(50))},
         {"/ext/rest.anim", anim_file(24, 40, 14, 5, grey(80))},
         {"/ext/work_big.anim", anim_file(24, 70, 14, 5, grey(10))},
         {"/ext/rest_big.anim", anim_file(24, 70, 14, 5, grey(110))},
         {"/ext/off.anim", anim_file(24, 70, 14, 12, grey(200))}});
}

// Frame i's pixels hold i in blue (low byte) and green (high byte).
TEST(VimoWidgets, AnimMenuMovesBetweenItsTwoItemsThroughTheTransitionFrames) {
    // Lives outside the run so that it outlasts the menu. The callback captures nothing and
    // reaches this through its context pointer.
    struct Picked {
        std::vector<uint32_t> indexes;
    } picked;
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            AnimMenu* menu = anim_menu_alloc(front_root(rig));
            anim_menu_set_callback(
                menu, [](uint32_t index, void* context) { static_cast<Picked*>(context)->indexes.push_back(index); },
                &picked);
            // With an idle loop of 120 frames and a transition of 10, the 260 frames split into
            // 0-119 for item 0, 120-129 for the move to item 1, 130-249 for item 1, and 250-259,
            // which must not turn up while item 1 idles.
            ASSERT_TRUE(anim_menu_set_source(menu, "/ext/menu.anim", 120, 10));
            gui_unlock(rig.gui);
            auto shown = [&] {
                const Bytes frame = frame_of(rig, GuiDisplayIdFront);
                // The index needs two bytes because the file has more than 256 frames: frame 259
                // is 0x0103, so blue is 3, green is 1, and 3 | 1 << 8 gives 259 again.
                return int(frame[0]) | int(frame[1]) << 8;
            };
            // The frames shown over `ms`, by change.
            auto watch = [&](uint32_t ms) {
                std::vector<int> seen;
                const uint32_t start = tavo_get_tick();
                while(tavo_get_tick() - start < ms) {
                    const int index = shown();
                    if(seen.empty() || seen.back() != index) seen.push_back(index);
                    tavo_delay_ms(4);
                }
                return seen;
            };
            // Checks that each index lies in begin..end, both included. An empty list passes,
            // which suits the stretch before the transition if the sampling caught no idle frame.
            auto within = [](const std::vector<int>& seen, int begin, int end) {
                return std::all_of(seen.begin(), seen.end(), [&](int i) { return i >= begin && i <= end; });
            };
            refresh();
            EXPECT_TRUE(within(watch(300), 0, 119));
            // Down on item 0 has nowhere to go: the menu does not wrap round to item 1, and the
            // idle loop continues.
            guitest::publish(rig, InputKeyDown, InputTypeShort);
            EXPECT_TRUE(within(watch(300), 0, 119));
            guitest::publish(rig, InputKeyUp, InputTypeShort);
            // 3.5 s are enough for the 200 ms transition and one full idle loop, 120 frames at 50
            // fps or 2.4 s, so that frame 130 can be seen a second time.
            std::vector<int> moved = watch(3500);
            const auto transition = std::find(moved.begin(), moved.end(), 120);
            EXPECT_TRUE(within({moved.begin(), transition}, 0, 119));  // the idle loop until then
            // Drops the idle part so that the list begins with the transition. Erasing invalidates
            // the iterators from that point on, which is why the start of the new idle loop is
            // looked up afterwards.
            moved.erase(moved.begin(), transition);
            const auto idle = std::find(moved.begin(), moved.end(), 130);
            ASSERT_NE(idle, moved.end());
            // An exact comparison: the ten transition frames must come in order with none left
            // out. At 50 fps a frame lasts 20 ms, several times the 4 ms pause between samples.
            EXPECT_EQ(std::vector<int>(moved.begin(), idle),
                      (std::vector<int>{120, 121, 122, 123, 124, 125, 126, 127, 128, 129}));
            EXPECT_TRUE(within({idle, moved.end()}, 130, 249));
            EXPECT_GE(std::count(idle, moved.end(), 130), 2);  // looped
            // Up on the last item is the counterpart of Down on the first: the menu stays on item
            // 1.
            guitest::publish(rig, InputKeyUp, InputTypeShort);
            EXPECT_TRUE(within(watch(300), 130, 249));
            guitest::publish(rig, InputKeyOk, InputTypeShort);
            guitest::publish(rig, InputKeyStart, InputTypeShort);
            // Ok and Start both report the current item, and moving with Up or Down reports
            // nothing, or the list would hold more than two entries.
            EXPECT_EQ(picked.indexes, (std::vector<uint32_t>{1, 1}));
            gui_lock(rig.gui);
            // The menu is removed by deleting its LVGL object, found as the root's last child.
            lv_obj_delete(lv_obj_get_child(&front_root(rig)->base, -1));
            gui_unlock(rig.gui);
        },
        {{"/ext/menu.anim", anim_file_rgb(50, 8, 2, 260, [](uint32_t i, uint32_t, uint32_t) { return i; })}});
}

// First checks how lengths are written, then follows the highlight at three moments, by style
// colour and by pixels on the display.
TEST(VimoWidgets, OverviewLabelShowsBothLengthsAndLightsThemInTurn) {
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        OverviewLabel* label = overview_label_alloc(front_root(rig));
        // Lengths are in minutes. Below an hour they read "20m", a whole number of hours reads
        // "2h", and anything between shows as h:mm, so 90 becomes "1:30". The second call below
        // proves that the texts are rewritten in place.
        overview_label_set_intervals(label, 20, 90);
        lv_obj_t* obj = lv_obj_get_child(&front_root(rig)->base, -1);
        // Column 0 is work and column 1 is rest; row 0 is the heading and row 1 the length. It
        // reads LVGL objects without locking, so the caller must hold the gui lock.
        auto part = [&](uint32_t column, uint32_t row) { return lv_obj_get_child(lv_obj_get_child(obj, column), row); };
        EXPECT_EQ(label_text(part(0, 0)), "WORK");
        EXPECT_EQ(label_text(part(1, 0)), "REST");
        EXPECT_EQ(label_text(part(0, 1)), "20m");
        EXPECT_EQ(label_text(part(1, 1)), "1:30");
        overview_label_set_intervals(label, 120, 5);
        EXPECT_EQ(label_text(part(0, 1)), "2h");
        EXPECT_EQ(label_text(part(1, 1)), "5m");
        gui_unlock(rig.gui);
        auto colour = [&](uint32_t column, uint32_t row) {
            gui_lock(rig.gui);
            // lv_color_to_u32() sets the top byte to 0xFF for alpha; the mask removes it so the
            // result compares with a plain 0xRRGGBB.
            const uint32_t c = lv_color_to_u32(lv_obj_get_style_text_color(part(column, row), LV_PART_MAIN)) & 0xFFFFFF;
            gui_unlock(rig.gui);
            return c;
        };
        // Whether the front shows a pixel of that colour.
        auto shows = [&](uint32_t rgb) {
            const Bytes frame = frame_of(rig, GuiDisplayIdFront);
            for(size_t i = 0; i < frame.size(); i += 3)
                if((uint32_t(frame[i + 2]) << 16 | uint32_t(frame[i + 1]) << 8 | frame[i]) == rgb) return true;
            return false;
        };
        const uint32_t start = tavo_get_tick();
        // Waits until a moment counted from start, not from the last check, so that the time the
        // checks take does not add up. The moment must still lie ahead: the subtraction is
        // unsigned and would give a huge delay for one already past.
        auto at = [&](uint32_t ms) { tavo_delay_ms(ms - (tavo_get_tick() - start)); };
        at(600);  // Work lit, Rest grey
        // When lit, a column's heading takes its own colour, red for work and green for rest,
        // while its length turns white.
        EXPECT_EQ(colour(0, 0), 0xFF0000u);
        EXPECT_EQ(colour(0, 1), 0xFFFFFFu);
        EXPECT_EQ(colour(1, 0), 0x3F444Du);
        EXPECT_EQ(colour(1, 1), 0x3F444Du);
        EXPECT_TRUE(shows(0xFF0000));
        at(1600);  // the other way round
        EXPECT_EQ(colour(0, 0), 0x3F444Du);
        EXPECT_EQ(colour(0, 1), 0x3F444Du);
        EXPECT_EQ(colour(1, 0), 0x13F562u);
        EXPECT_EQ(colour(1, 1), 0xFFFFFFu);
        EXPECT_TRUE(shows(0x13F562));
        // The style could be grey while an old frame is still on display; this makes sure that the
        // red has really left the picture.
        EXPECT_FALSE(shows(0xFF0000));
        at(2400);  // both back to grey
        EXPECT_EQ(colour(1, 0), 0x3F444Du);
        EXPECT_EQ(colour(1, 1), 0x3F444Du);
        gui_lock(rig.gui);
        overview_label_free(label);
        gui_unlock(rig.gui);
    });
}

// Drives one view through full, partial, empty and partial progress, so the bar has to shrink as
// well as grow. The header's third child is the "done/total" text; in the track, child 0 is the
// done bar and child 2 the next cycle's segment.
TEST(VimoWidgets, ProgressViewGrowsTheDoneBarAndBlinksTheNextCycleUntilAllAreDone) {
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        ProgressView* view = progress_view_alloc(front_root(rig));
        lv_obj_t* obj = lv_obj_get_child(&front_root(rig)->base, -1);
        lv_obj_t* header = lv_obj_get_child(obj, 0);
        lv_obj_t* track = lv_obj_get_child(obj, 1);
        lv_obj_t* done_bar = lv_obj_get_child(track, 0);
        lv_obj_t* next_bar = lv_obj_get_child(track, 2);
        gui_unlock(rig.gui);
        // This helper and next_colour take the lock themselves, so they are called between the
        // locked stretches and not inside them. The layout is updated first because LVGL would
        // otherwise return the width from its last pass.
        auto width_of = [&](lv_obj_t* part) {
            gui_lock(rig.gui);
            lv_obj_update_layout(part);
            const int32_t width = lv_obj_get_width(part);
            gui_unlock(rig.gui);
            return width;
        };
        auto next_colour = [&] {
            gui_lock(rig.gui);
            const uint32_t c = lv_color_to_u32(lv_obj_get_style_bg_color(next_bar, LV_PART_MAIN)) & 0xFFFFFF;
            gui_unlock(rig.gui);
            return c;
        };
        const int32_t track_width = width_of(track);
        EXPECT_EQ(track_width, 72 - 4);
        struct Case {
            uint32_t done, total;
            int32_t done_width, next_width;
        };
        // 1 of 3: the bar and its slider end at 22; the next cycle's segment runs to 2 x 22 + 1.
        const Case cases[] = {{3, 3, 67, 0}, {1, 3, 21, 23}, {0, 0, 0, 0}, {2, 3, 44, 23}};
        for(const Case& c : cases) {
            gui_lock(rig.gui);
            progress_view_set_progress(view, c.done, c.total);
            EXPECT_EQ(label_text(lv_obj_get_child(header, 2)),
                      std::to_string(c.done) + "/" + std::to_string(c.total));
            gui_unlock(rig.gui);
            tavo_delay_ms(1100);  // the grow is over
            EXPECT_EQ(width_of(done_bar), c.done_width) << c.done << "/" << c.total;
            EXPECT_EQ(width_of(next_bar), c.next_width) << c.done << "/" << c.total;
            std::vector<uint32_t> colours;
            // Twenty samples 100 ms apart watch the next segment for about two seconds and note
            // its colour on change. A blinking segment gives more than five entries.
            for(int i = 0; i < 20; i++) {
                const uint32_t colour = next_colour();
                if(colours.empty() || colours.back() != colour) colours.push_back(colour);
                tavo_delay_ms(100);
            }
            // 0 of 0 has equal numbers and so counts as finished: like 3 of 3, its next segment
            // must keep a single steady colour.
            if(c.done != c.total) {
                EXPECT_GT(colours.size(), 5u) << c.done << "/" << c.total;
            } else {
                EXPECT_EQ(colours, std::vector<uint32_t>{0x6F6F6F}) << c.done << "/" << c.total;
            }
        }
        gui_lock(rig.gui);
        progress_view_free(view);
        gui_unlock(rig.gui);
    });
}

// The mirror's pixels on the back display against the front's, scaled twice and in grey; the
// box's rounded corners left out.
void expect_mirror(guitest::Rig& rig, lv_obj_t* mirror) {
    // The mirror's position is taken under the lock after a layout pass, since its coordinates on
    // the display are used below to index the back's buffer.
    gui_lock(rig.gui);
    lv_obj_update_layout(mirror);
    lv_area_t at;
    lv_obj_get_coords(mirror, &at);
    gui_unlock(rig.gui);
    // The size must be twice the front's 72 x 16, or the loops would read the wrong pixels. A
    // failed ASSERT leaves this helper, but the calling test goes on.
    ASSERT_EQ(lv_area_get_width(&at), 144);
    ASSERT_EQ(lv_area_get_height(&at), 32);
    const Bytes front = frame_of(rig, GuiDisplayIdFront);
    const Bytes back = frame_of(rig, GuiDisplayIdBack);
    // With a black front, a mirror that draws nothing would match it; this keeps the comparison
    // from passing on empty pictures.
    ASSERT_FALSE(guitest::blank(front));
    int wrong = 0;
    for(int32_t y = 0; y < 32; y++)
        for(int32_t x = 0; x < 144; x++) {
            const int32_t bx = x + 1, by = y + 2;  // in the box, inside its padding
            // Skips a 6 px square at each corner of the box. The box measures 146 x 36, the mirror
            // plus 1 px of padding left and right and 2 px above and below, which gives the limits
            // 140 = 146 - 6 and 30 = 36 - 6.
            if((bx < 6 || bx >= 140) && (by < 6 || by >= 30)) continue;
            // Halving both coordinates maps a 2 x 2 block of the mirror to one front pixel: mirror
            // (101, 21) comes from front (50, 10), at byte (10 x 72 + 50) x 3 = 2310.
            const uint8_t* px = &front[size_t((y / 2) * 72 + x / 2) * 3];
            // The weights for red, green and blue add up to 256, so the shift by 8 keeps white at
            // 255. The test's patch of red 200, green 100, blue 50 gives 31900 >> 8 = 124.
            const uint8_t grey = uint8_t((px[2] * 77 + px[1] * 151 + px[0] * 28) >> 8);
            // The back buffer has one grey byte per pixel, so there is no factor of 3 here, and
            // its rows are back_width long.
            const uint8_t shown = back[size_t(at.y1 + y) * guitest::back_width + size_t(at.x1 + x)];
            // The counter goes up on each mismatch, but only the first five are printed, so a
            // mirror that is wrong all over does not flood the log.
            if(shown != grey && wrong++ < 5) ADD_FAILURE() << x << "," << y << ": " << int(shown) << " not " << int(grey);
        }
    EXPECT_EQ(wrong, 0);
}

TEST(VimoWidgets, TimerCardMirrorsTheFrontAtTwiceItsSizeWithTheTimeBelow) {
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        Widget* back_root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdBack);
        TimerCard* card = timer_card_alloc(back_root);
        lv_obj_t* obj = &timer_card_get_base(card)->base;
        EXPECT_STREQ(lv_obj_get_class(obj)->name, "widget-timer-card");
        lv_obj_t* header = lv_obj_get_child(obj, 0);
        // The mirror sits inside a box, the card's child 1; the padding and rounded corners that
        // expect_mirror() allows for belong to that box.
        lv_obj_t* mirror = lv_obj_get_child(lv_obj_get_child(obj, 1), 0);
        lv_obj_t* footer = lv_obj_get_child(obj, 2);
        EXPECT_EQ(label_text(lv_obj_get_child(header, 1)), "ACTIVE");
        EXPECT_EQ(label_text(lv_obj_get_child(footer, 1)), "LEFT");
        // Unlike the timer label, the card keeps hours, minutes and seconds in one text: 3725 s is
        // 1 h + 2 min + 5 s. Hours are left out below 3600 s and grow without a limit at the top
        // of the range.
        const std::pair<uint32_t, const char*> times[] = {
            {3725, "1:02:05"}, {59, "00:59"}, {3599, "59:59"}, {UINT32_MAX, "1193046:28:15"}};
        for(const auto& [time_s, text] : times) {
            timer_card_set_time(card, time_s);
            EXPECT_EQ(label_text(lv_obj_get_child(footer, 0)), text);
        }
        // Something coloured on the front.
        Widget* patch = widget_alloc(front_root(rig));
        widget_set_width(patch, 30);
        widget_set_height(patch, 8);
        widget_set_pos(patch, 5, 3);
        widget_set_background_color(patch, Color{.b = 50, .g = 100, .r = 200}, 1.0f);
        gui_unlock(rig.gui);
        // The mirror shows what the front has drawn, so the front's new picture comes first and
        // the second refresh gives the back time to follow.
        refresh();
        refresh();
        expect_mirror(rig, mirror);
        // It follows the front as it changes.
        gui_lock(rig.gui);
        // Moving the patch checks both ends of the change: the new place must show it, and a
        // leftover at the old place would also be a mismatch.
        widget_set_pos(patch, 40, 6);
        gui_unlock(rig.gui);
        refresh();
        refresh();
        expect_mirror(rig, mirror);
        gui_lock(rig.gui);
        widget_free(patch);
        widget_free(timer_card_get_base(card));
        gui_unlock(rig.gui);
    });
}

// Follows the overlay through hidden, shown, shown again, fading and hidden. Its flash file is
// replaced by four black frames, so the pixel checks see just the dimming and the text.
TEST(VimoWidgets, PauseOverlayShownTwiceRestartsItsAnimationsAndFadesOutWhenHidden) {
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        Widget* scene = widget_alloc(front_root(rig));
        widget_set_background_color(scene, Color{.b = 0, .g = 0, .r = 90}, 1.0f);
        PauseOverlay* overlay = pause_overlay_alloc(front_root(rig));
        lv_obj_t* obj = lv_obj_get_child(&front_root(rig)->base, -1);
        EXPECT_STREQ(lv_obj_get_class(obj)->name, "widget-pause-overlay");
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(rig.gui);
        refresh();
        const Bytes scene_frame = frame_of(rig, GuiDisplayIdFront);
        // LVGL counts the running animations of the whole gui, so the numbers below are compared
        // with a baseline taken before the overlay is shown.
        auto running = [&] {
            gui_lock(rig.gui);
            const uint16_t count = lv_anim_count_running();
            gui_unlock(rig.gui);
            return count;
        };
        const uint16_t idle = running();
        gui_lock(rig.gui);
        pause_overlay_show(overlay, true);
        gui_unlock(rig.gui);
        const uint16_t shown = running();
        EXPECT_EQ(shown, idle + 2);  // the blink and the drop-in
        tavo_delay_ms(300);
        gui_lock(rig.gui);
        pause_overlay_show(overlay, true);
        gui_unlock(rig.gui);
        // The second show comes while the first one's animations may still run. The count must
        // stay the same: old animations are replaced, not joined by a second pair.
        EXPECT_EQ(running(), shown);
        tavo_delay_ms(600);
        // Dimmed red under white text.
        const Bytes paused = frame_of(rig, GuiDisplayIdFront);
        EXPECT_NE(paused, scene_frame);
        // Byte 2 is the red of the top left pixel, 90 in the plain scene, so anything lower proves
        // the dimming. White text is looked for as any byte above 200, a level the scene does not
        // reach.
        EXPECT_LT(paused[2], 90);
        EXPECT_TRUE(std::any_of(paused.begin(), paused.end(), [](uint8_t b) { return b > 200; }));
        gui_lock(rig.gui);
        pause_overlay_show(overlay, false);
        // Hiding is not immediate: the object stays visible while it fades and gets the hidden
        // flag when the fade ends, which the check 300 ms later expects.
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(rig.gui);
        EXPECT_EQ(running(), idle + 1);  // the fade only
        tavo_delay_ms(300);
        gui_lock(rig.gui);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(rig.gui);
        EXPECT_EQ(running(), idle);
        refresh();
        // Equality over the whole frame: once hidden, the overlay must leave no trace of dimming
        // or text.
        EXPECT_EQ(frame_of(rig, GuiDisplayIdFront), scene_frame);
        gui_lock(rig.gui);
        pause_overlay_free(overlay);
        widget_free(scene);
        gui_unlock(rig.gui);
    },
    {{"/ext/apps_assets/vimo/animations/transition_pause_72x16.anim",
      anim_file(24, 72, 16, 4, [](uint32_t, uint32_t, uint32_t) { return 0; })}});
}

// Compares exactly and takes the colour in buffer order: blue, green, red. An empty frame would
// return true.
bool all_pixels(const Bytes& frame, uint8_t b, uint8_t g, uint8_t r) {
    for(size_t i = 0; i < frame.size(); i += 3)
        if(frame[i] != b || frame[i + 1] != g || frame[i + 2] != r) return false;
    return true;
}

TEST(VimoWidgets, TransitionOverlayFreezesThePictureUntilItsEndValueThenRevealsTheNewScene) {
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        Widget* scene = widget_alloc(front_root(rig));
        widget_set_background_color(scene, Color{.b = 0, .g = 0, .r = 200}, 1.0f);
        TransitionOverlay* overlay = transition_overlay_alloc(front_root(rig));
        lv_obj_t* obj = lv_obj_get_child(&front_root(rig)->base, -1);
        // The two 200s are the lengths in ms of the way to the end value and of the way back, so a
        // whole transition takes 400 ms. The last member holds the data for the chosen type, here
        // a plain black.
        const TransitionOverlayPreset preset{TransitionOverlayTypeColor, TransitionOverlayBlendModeNormal, {200, 200},
                                             TransitionOverlayEffectNone, {.color = Color{0, 0, 0}}};
        transition_overlay_set_preset(overlay, &preset);
        const uint16_t idle = lv_anim_count_running();
        // start() before show() has no frozen picture to work on and must leave the overlay hidden
        // with no animation running.
        transition_overlay_start(overlay);  // not shown: nothing
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        EXPECT_EQ(lv_anim_count_running(), idle);
        gui_unlock(rig.gui);
        refresh();
        gui_lock(rig.gui);
        // The order matters: show() captures the current picture, and the scene changes behind it
        // afterwards. Changed the other way round, the frozen picture would already be the new
        // scene.
        transition_overlay_show(overlay);
        widget_set_background_color(scene, Color{.b = 0, .g = 200, .r = 0}, 1.0f);  // the new scene
        gui_unlock(rig.gui);
        refresh();
        EXPECT_TRUE(all_pixels(frame_of(rig, GuiDisplayIdFront), 0, 0, 200));  // frozen
        gui_lock(rig.gui);
        transition_overlay_start(overlay);
        gui_unlock(rig.gui);
        // Red fading to black, never green, until the end value; then black giving way to green.
        const uint32_t start = tavo_get_tick();
        bool green_early = false, faded = false;
        // Stops at 190 ms, just short of the end value at 200 ms, because from there on the green
        // scene may rightly appear.
        while(tavo_get_tick() - start < 190) {
            const Bytes frame = frame_of(rig, GuiDisplayIdFront);
            // The old scene is pure red and the new one pure green, so green at the first pixel
            // means the new scene came through, and a red strictly between 0 and 200 means the
            // fade is under way.
            green_early |= frame[1] != 0;
            faded |= frame[2] > 0 && frame[2] < 200;
            tavo_delay_ms(4);
        }
        EXPECT_FALSE(green_early);
        EXPECT_TRUE(faded);
        // 300 ms is 100 ms into the way back, about half of it, so the picture is a mix of black
        // and green.
        tavo_delay_ms(300 - (tavo_get_tick() - start));
        // Mid-way back: a second show freezes what shows now.
        refresh();
        gui_lock(rig.gui);
        transition_overlay_show(overlay);
        widget_set_background_color(scene, Color{.b = 200, .g = 0, .r = 0}, 1.0f);
        gui_unlock(rig.gui);
        refresh();
        const Bytes frozen = frame_of(rig, GuiDisplayIdFront);
        // Green strictly between 0 and 200 proves that the mix was captured, and neither the
        // finished new scene nor plain black.
        EXPECT_GT(frozen[1], 0);
        EXPECT_LT(frozen[1], 200);
        tavo_delay_ms(500);  // the first transition would have completed
        // The running animation must stop with the second show: 500 ms later the picture is
        // unchanged and the overlay still visible, waiting for its own start().
        EXPECT_EQ(frame_of(rig, GuiDisplayIdFront), frozen);
        gui_lock(rig.gui);
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        transition_overlay_start(overlay);
        gui_unlock(rig.gui);
        tavo_delay_ms(500);
        refresh();
        gui_lock(rig.gui);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        EXPECT_EQ(lv_anim_count_running(), idle);
        gui_unlock(rig.gui);
        // The scene turned blue while the overlay was frozen, and after the second run that blue
        // is what remains.
        EXPECT_TRUE(all_pixels(frame_of(rig, GuiDisplayIdFront), 200, 0, 0));
        gui_lock(rig.gui);
        transition_overlay_free(overlay);
        widget_free(scene);
        gui_unlock(rig.gui);
    });
}

// The overlay must not hang on a mask it cannot open. It is visible right after start() and hidden
// 300 ms later, past the 100 + 100 ms of the preset.
TEST(VimoWidgets, TransitionOverlayWhoseMaskFailsToLoadStillCompletes) {
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        TransitionOverlay* overlay = transition_overlay_alloc(front_root(rig));
        lv_obj_t* obj = lv_obj_get_child(&front_root(rig)->base, -1);
        TransitionOverlayPreset preset{TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd, {100, 100},
                                       TransitionOverlayEffectNone, {}};
        preset.mask.file_path = "/ext/missing.anim";
        transition_overlay_set_preset(overlay, &preset);
        transition_overlay_show(overlay);
        transition_overlay_start(overlay);
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        gui_unlock(rig.gui);
        tavo_delay_ms(300);
        gui_lock(rig.gui);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        transition_overlay_free(overlay);
        gui_unlock(rig.gui);
    });
}

// The mask: white on the left half, grey 50 on the right.
TEST(VimoWidgets, TransitionOverlayMasksMultiplyOrAddAndPressMovesTheWindowDown) {
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            Widget* window = widget_alloc(front_root(rig));
            // An even grey of 100 makes the arithmetic of the blend modes readable from one byte
            // per half.
            widget_set_background_color(window, Color{.b = 100, .g = 100, .r = 100}, 1.0f);
            TransitionOverlay* overlay = transition_overlay_alloc(front_root(rig));
            transition_overlay_set_pressed_widget(overlay, window);
            gui_unlock(rig.gui);
            struct Case {
                TransitionOverlayBlendMode mode;
                uint8_t left, right;  // the picture's 100 seen through the mask
            };
            // The picture's 100 with mask 255 on the left and 50 on the right. Multiplied, the
            // values match a product divided by 256 and cut: 25500 / 256 gives 99 and 5000 / 256
            // gives 19. Added, 100 + 255 stops at 255 instead of wrapping, and 100 + 50 is 150.
            const Case cases[] = {{TransitionOverlayBlendModeMultiply, 99, 19},
                                  {TransitionOverlayBlendModeAdd, 255, 150}};
            for(const Case& c : cases) {
                TransitionOverlayPreset preset{TransitionOverlayTypeMask, c.mode, {400, 100},
                                               TransitionOverlayEffectPress, {}};
                preset.mask.file_path = "/ext/mask.anim";
                refresh();
                gui_lock(rig.gui);
                transition_overlay_set_preset(overlay, &preset);
                transition_overlay_show(overlay);
                transition_overlay_start(overlay);
                gui_unlock(rig.gui);
                // 200 ms is half of the 400 ms way in, so the mask is on the frozen picture. The
                // mask's frames are identical, so it does not matter which one is showing.
                tavo_delay_ms(200);
                const Bytes frame = frame_of(rig, GuiDisplayIdFront);
                // Row 8, well below the 3 px the frozen picture moved down.
                EXPECT_EQ(frame[(8 * 72 + 10) * 3], c.left) << c.mode;
                EXPECT_EQ(frame[(8 * 72 + 60) * 3], c.right) << c.mode;
                // Down 3 px by the end of the way in, back up after as long again.
                int32_t deepest = 0;
                // A hundred steps of at least 6 ms, after the 200 ms above, reach 800 ms: 400 down
                // and 400 back. This also lets the transition finish before the next case sets a
                // new preset.
                for(int i = 0; i < 100; i++) {
                    gui_lock(rig.gui);
                    deepest = std::max(deepest, lv_obj_get_y(&window->base));
                    gui_unlock(rig.gui);
                    tavo_delay_ms(6);
                }
                EXPECT_EQ(deepest, 3) << c.mode;
                gui_lock(rig.gui);
                EXPECT_EQ(lv_obj_get_y(&window->base), 0) << c.mode;
                gui_unlock(rig.gui);
            }
            gui_lock(rig.gui);
            transition_overlay_free(overlay);
            widget_free(window);
            gui_unlock(rig.gui);
        },
        {{"/ext/mask.anim",
          anim_file(24, 72, 16, 30, [](uint32_t, uint32_t x, uint32_t) { return x < 36 ? 255 : 50; })}});
}

// The timer's animations as the build made them into the card seed, at their card paths.
constexpr const char* kAnimDir = "/ext/apps_assets/vimo/animations/";

// One place for the path, used to read the seed, to name the file on the test's card and to find
// it again in frames_in(), so the three agree.
std::string seed_anim_path(const char* name) {
    return std::string(kAnimDir) + name + ".anim";
}

// Reads the named animations from the seed directory and returns them under their card paths,
// ready for guitest::run(). A file that cannot be read is reported and kept as empty content;
// ASSERT is not possible here because the function returns a value.
guitest::Files seed_animations(std::initializer_list<const char*> names) {
    guitest::Files files;
    for(const char* name : names) {
        std::ifstream in(std::string(CARD_SEED_DIR) + seed_anim_path(name), std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        files.emplace_back(seed_anim_path(name), std::string((std::istreambuf_iterator<char>(in)), {}));
    }
    return files;
}

// An RGB888 .anim file's frames, each w x h pixels of B, G, R.
struct AnimFrames {
    // Stays 0 x 0 without frames when frames_in() finds no usable file.
    uint32_t width = 0, height = 0;
    std::vector<Bytes> frames;
};

// Splits a seed file into pictures that can be compared with the front's buffer byte by byte.
// Files shorter than the 28 byte header are skipped.
AnimFrames frames_in(const guitest::Files& files, const char* name) {
    AnimFrames a;
    for(const auto& [path, bytes] : files) {
        if(path != seed_anim_path(name) || bytes.size() < 28) continue;
        auto word = [&](size_t at) {
            uint32_t v = 0;
            // Puts a little-endian word together from its highest byte down. The cast to uint8_t
            // matters where char is signed: a byte of 0x80 or more would otherwise extend its sign
            // over the whole word.
            for(int i = 3; i >= 0; i--) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
            return v;
        };
        a.width = word(16);
        a.height = word(20);
        const size_t size = size_t(a.width) * a.height * 3;
        // The number of frames follows from the file's size, not from the header's count, and an
        // incomplete frame at the end is dropped. A 40 x 14 label has 1680 bytes per frame.
        for(size_t at = 28; at + size <= bytes.size(); at += size)
            a.frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + size));
    }
    EXPECT_FALSE(a.frames.empty()) << name;
    return a;
}

// The front's w x h pixels from (x, y), B, G, R.
Bytes front_area(const Bytes& front, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    Bytes area;
    // Cuts the rectangle row by row from a buffer 72 px wide. Nothing is clipped, so x + w must
    // stay within 72 and y + h within the display's height.
    for(uint32_t row = y; row < y + h; row++)
        area.insert(area.end(), front.begin() + long((row * 72 + x) * 3), front.begin() + long((row * 72 + x + w) * 3));
    return area;
}

// Which of frames begin..end the front's top-left corner shows; -1 when none (the placeholder,
// or a picture not of the file).
int shown_frame(guitest::Rig& rig, const AnimFrames& a, size_t begin, size_t end) {
    // Compares an area of the animation's own size, so the animation has to sit at the top left
    // corner with nothing drawn over it.
    const Bytes area = front_area(frame_of(rig, GuiDisplayIdFront), 0, 0, a.width, a.height);
    // The range includes end and is cut to the frames there are. Of several identical frames the
    // first in the range is returned, so the result names a matching picture and may be lower than
    // the index being played.
    for(size_t i = begin; i <= end && i < a.frames.size(); i++)
        if(a.frames[i] == area) return int(i);
    return -1;
}

TEST(VimoWidgets, TheTimerIndicatorPlaysTheCardsLabelsAndItsNarrowing) {
    const guitest::Files files = seed_animations(
        {"vimo_label_40x14", "rest_label_40x14", "vimo_label_70x14", "rest_label_70x14", "vimo_label_transition_70x14"});
    // Kept as named strings because the sources below hold bare pointers into them; they live
    // until the run is over.
    const std::string work = seed_anim_path("vimo_label_40x14"), rest = seed_anim_path("rest_label_40x14"),
                      work_big = seed_anim_path("vimo_label_70x14"), rest_big = seed_anim_path("rest_label_70x14"),
                      narrowing = seed_anim_path("vimo_label_transition_70x14");
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            TimerIndicator* indicator = timer_indicator_alloc(front_root(rig));
            const TimerIndicatorAnimSources sources{
                {work.c_str(), rest.c_str(), work_big.c_str(), rest_big.c_str()}, {narrowing.c_str()}};
            timer_indicator_set_anim_sources(indicator, &sources);
            gui_unlock(rig.gui);
            // WorkBig comes last on purpose: the change to Work after the loop starts from there,
            // and that step is what plays the narrowing.
            const std::pair<TimerIndicatorState, const char*> states[] = {
                {TimerIndicatorStateRest, "rest_label_40x14"},
                {TimerIndicatorStateRestBig, "rest_label_70x14"},
                {TimerIndicatorStateWorkBig, "vimo_label_70x14"},
            };
            for(const auto& [state, name] : states) {
                const AnimFrames a = frames_in(files, name);
                gui_lock(rig.gui);
                timer_indicator_set_state(indicator, state);
                gui_unlock(rig.gui);
                refresh();
                // A few frames of the loop, in order.
                std::vector<int> shown;
                for(int i = 0; i < 12; i++) {
                    const int index = shown_frame(rig, a, 0, a.frames.size() - 1);
                    // An index of -1 means the corner shows a picture that is not in the file,
                    // such as the placeholder or a frame of another state.
                    ASSERT_GE(index, 0) << name;
                    if(shown.empty() || shown.back() != index) shown.push_back(index);
                    tavo_delay_ms(50);
                }
                EXPECT_GE(shown.size(), 4u) << name;
            }
            // From the big label down to the small one through the narrowing.
            const AnimFrames narrow = frames_in(files, "vimo_label_transition_70x14");
            const AnimFrames small = frames_in(files, "vimo_label_40x14");
            gui_lock(rig.gui);
            timer_indicator_set_state(indicator, TimerIndicatorStateWork);
            gui_unlock(rig.gui);
            tavo_delay_ms(150);
            // Mid-way the widget clips the narrowing's frame to its width.
            const Bytes mid = front_area(frame_of(rig, GuiDisplayIdFront), 0, 0, 40, 14);
            // The narrowing's frames are 70 px wide, and at this moment 40 columns are compared,
            // the final width. Each frame is cut to its left 40 columns, and one of them must
            // equal the display exactly.
            EXPECT_TRUE(std::any_of(narrow.frames.begin(), narrow.frames.end(), [&](const Bytes& f) {
                Bytes cut;
                for(uint32_t row = 0; row < 14; row++)
                    cut.insert(cut.end(), f.begin() + long(row * 70 * 3), f.begin() + long((row * 70 + 40) * 3));
                return cut == mid;
            }));
            // 150 + 800 ms is well past the 666 ms of the narrowing, so the small work label must
            // be looping by now.
            tavo_delay_ms(800);
            EXPECT_GE(shown_frame(rig, small, 0, small.frames.size() - 1), 0);
            gui_lock(rig.gui);
            widget_free(anim_image_get_base(timer_indicator_get_anim_image(indicator)));
            gui_unlock(rig.gui);
        },
        files);
}

// Checks the real bars after they have played, column by column against frame 59 of their file, at
// full and at half length, with the trough colour in the rest.
TEST(VimoWidgets, TheProgressBarsOfTheCardEndOnTheirGlowingHead) {
    const guitest::Files files = seed_animations({"progress_bar_vimo_71x1", "progress_bar_rest_71x1"});
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            ProgressBar* bar = progress_bar_alloc(front_root(rig));
            gui_unlock(rig.gui);
            const std::pair<const char*, Color> presets[] = {
                {"progress_bar_vimo_71x1", Color{.b = 0, .g = 0, .r = 74}},
                {"progress_bar_rest_71x1", Color{.b = 40, .g = 59, .r = 0}},
            };
            for(const auto& [name, trough] : presets) {
                const AnimFrames a = frames_in(files, name);
                const std::string path = seed_anim_path(name);
                const ProgressBarPreset preset{path.c_str(), trough};
                for(float fraction : {1.0f, 0.5f}) {
                    gui_lock(rig.gui);
                    progress_bar_set_preset(bar, &preset);
                    progress_bar_set_value(bar, fraction);
                    gui_unlock(rig.gui);
                    tavo_delay_ms(1100);  // frames 0..59 played
                    // The bar's columns from its offset, then the trough.
                    const int32_t offset = fraction == 1.0f ? 0 : 35;
                    const Bytes row = front_area(frame_of(rig, GuiDisplayIdFront), 0, 0, 70, 1);
                    const Bytes& last = a.frames[59];
                    for(int32_t x = 0; x < 70; x++) {
                        const uint8_t* px = &row[size_t(x) * 3];
                        if(x <= 70 - offset) {  // the bar is one column longer than the widget
                            const uint8_t* want = &last[size_t(x + offset) * 3];
                            EXPECT_TRUE(std::equal(px, px + 3, want)) << name << " " << fraction << " at " << x << ": " << int(px[2]) << "," << int(px[1]) << "," << int(px[0]) << " not " << int(want[2]) << "," << int(want[1]) << "," << int(want[0]);
                        } else {
                            EXPECT_TRUE(px[0] == trough.b && px[1] == trough.g && px[2] == trough.r)
                                << name << " " << fraction << " at " << x;
                        }
                    }
                }
            }
            gui_lock(rig.gui);
            progress_bar_free(bar);
            gui_unlock(rig.gui);
        },
        files);
}

// The real file is used with the same 120 and 10 frame split as the generated menu. Here the way
// back is covered too: Down from item 1 must end in 0-119.
TEST(VimoWidgets, TheStartMenuOfTheCardIdlesOnAnItemAndSlidesToTheOther) {
    const guitest::Files files = seed_animations({"start_menu_31x16"});
    const AnimFrames a = frames_in(files, "start_menu_31x16");
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            AnimMenu* menu = anim_menu_alloc(front_root(rig));
            ASSERT_TRUE(anim_menu_set_source(menu, seed_anim_path("start_menu_31x16").c_str(), 120, 10));
            gui_unlock(rig.gui);
            refresh();
            EXPECT_GE(shown_frame(rig, a, 0, 119), 0);
            guitest::publish(rig, InputKeyUp, InputTypeShort);
            tavo_delay_ms(600);
            // The range leaves out the transition, so this passes once the slide has finished,
            // within the 600 ms given to it.
            EXPECT_GE(shown_frame(rig, a, 130, 249), 0);
            guitest::publish(rig, InputKeyDown, InputTypeShort);
            tavo_delay_ms(600);
            EXPECT_GE(shown_frame(rig, a, 0, 119), 0);
            gui_lock(rig.gui);
            lv_obj_delete(lv_obj_get_child(&front_root(rig)->base, -1));
            gui_unlock(rig.gui);
        },
        files);
}

// The scenes' own animations, played by the animated image as the scenes play them.
TEST(VimoWidgets, TheScenesAnimationsOfTheCardPlayToTheirEndOrLoop) {
    struct Case {
        const char* name;
        uint32_t begin, end;  // an end past the file: its last frame
        bool loop;
    };
    // One-shot ranges must stop on their last frame, loops must stay inside their range. The
    // finish file appears twice, as the idle loop 0-179 and as the short run 180-185 behind it.
    const Case cases[] = {
        {"start_logo_41x16", 0, UINT32_MAX, false},
        {"overview_72x16", 0, UINT32_MAX, false},
        {"vimo_waiting_72x16", 0, 179, true},
        {"rest_waiting_72x16", 0, 179, true},
        {"finish_waiting_72x16", 0, 179, true},
        {"finish_waiting_72x16", 180, 185, false},  // the pressed look
    };
    const guitest::Files files = seed_animations(
        {"start_logo_41x16", "overview_72x16", "vimo_waiting_72x16", "rest_waiting_72x16", "finish_waiting_72x16"});
    guitest::run(
        [&](guitest::Rig& rig) {
            for(const Case& c : cases) {
                const AnimFrames a = frames_in(files, c.name);
                gui_lock(rig.gui);
                AnimImage* anim = anim_image_alloc(front_root(rig));
                ASSERT_TRUE(anim_image_set_source(anim, seed_anim_path(c.name).c_str()));
                anim_image_set_range(anim, c.begin, c.end, c.loop, false);
                gui_unlock(rig.gui);
                tavo_delay_ms(1500);
                // Mirrors how the image treats an end beyond the file: UINT32_MAX becomes the last
                // frame's index.
                const size_t end = std::min<size_t>(c.end, a.frames.size() - 1);
                if(c.loop) {
                    EXPECT_GE(shown_frame(rig, a, c.begin, end), int(c.begin)) << c.name;
                } else {
                    // Searching from end to end allows a single frame, so an animation still
                    // running or stopped early gives -1, unless its picture is identical.
                    EXPECT_EQ(shown_frame(rig, a, end, end), int(end)) << c.name;  // stopped on it
                }
                gui_lock(rig.gui);
                // Freed in each round so that the next animation is alone in the corner that
                // shown_frame() compares.
                anim_image_free(anim);
                gui_unlock(rig.gui);
            }
        },
        files);
}

// Over a white picture the iris of the automatic transition closes to black and opens again.
TEST(VimoWidgets, TheOvalTransitionOfTheCardClosesAndOpensOnThePicture) {
    const guitest::Files files = seed_animations({"transition_oval_72x16"});
    const std::string path = seed_anim_path("transition_oval_72x16");
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            Widget* scene = widget_alloc(front_root(rig));
            widget_set_background_color(scene, Color{.b = 255, .g = 255, .r = 255}, 1.0f);
            TransitionOverlay* overlay = transition_overlay_alloc(front_root(rig));
            // Multiplying by the mask darkens where the mask is dark, so the iris needs a bright
            // picture to be seen. Closing and opening take 340 ms each, 680 ms together, and the
            // checks are placed along that line.
            TransitionOverlayPreset preset{TransitionOverlayTypeMask, TransitionOverlayBlendModeMultiply, {340, 340},
                                           TransitionOverlayEffectNone, {}};
            preset.mask.file_path = path.c_str();
            transition_overlay_set_preset(overlay, &preset);
            gui_unlock(rig.gui);
            refresh();
            gui_lock(rig.gui);
            transition_overlay_show(overlay);
            transition_overlay_start(overlay);
            gui_unlock(rig.gui);
            // Reads one channel only, which is enough because the scene is white and the mask is
            // expected to darken it evenly.
            auto lit = [&](uint32_t x, uint32_t y) { return frame_of(rig, GuiDisplayIdFront)[(y * 72 + x) * 3] > 200; };
            const uint32_t start = tavo_get_tick();
            auto at = [&](uint32_t ms) { tavo_delay_ms(ms - (tavo_get_tick() - start)); };
            at(150);  // closing: the middle still lit, the corners dark
            EXPECT_TRUE(lit(36, 8));
            EXPECT_FALSE(lit(0, 0));
            EXPECT_FALSE(lit(71, 15));
            // 30 ms after the end value at 340 ms. The checks at 560 and 800 ms fall 220 ms into
            // the opening and 120 ms after its end.
            at(370);  // closed, a frame of the mask behind
            EXPECT_TRUE(guitest::blank(frame_of(rig, GuiDisplayIdFront)));
            at(560);  // opening
            EXPECT_TRUE(lit(36, 8));
            EXPECT_FALSE(lit(0, 0));
            at(800);
            EXPECT_TRUE(all_pixels(frame_of(rig, GuiDisplayIdFront), 255, 255, 255));
            gui_lock(rig.gui);
            transition_overlay_free(overlay);
            widget_free(scene);
            gui_unlock(rig.gui);
        },
        files);
}

// The card's added masks light the picture at the end value, in their colour, and leave the new
// picture as it is once done.
TEST(VimoWidgets, TheAddedTransitionsOfTheCardLightThePictureInTheirColour) {
    // Says which channel the mask should favour; Neutral expects red and green to stay level.
    enum Tint { Neutral, Red, Green };
    struct Case {
        const char* name;
        uint32_t in_ms, out_ms;
        TransitionOverlayEffect effect;
        Tint tint;
    };
    const Case cases[] = {
        {"transition_skip_72x16", 250, 250, TransitionOverlayEffectNone, Neutral},
        {"transition_select_72x16", 100, 1000, TransitionOverlayEffectPress, Neutral},
        {"transition_select_red_72x16", 100, 1000, TransitionOverlayEffectPress, Red},
        {"transition_select_green_72x16", 100, 1000, TransitionOverlayEffectPress, Green},
        {"transition_done_red_72x16", 134, 1000, TransitionOverlayEffectNone, Red},
        {"transition_done_green_72x16", 134, 1000, TransitionOverlayEffectNone, Green},
    };
    const guitest::Files files =
        seed_animations({"transition_skip_72x16", "transition_select_72x16", "transition_select_red_72x16",
                         "transition_select_green_72x16", "transition_done_red_72x16", "transition_done_green_72x16"});
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            Widget* scene = widget_alloc(front_root(rig));
            TransitionOverlay* overlay = transition_overlay_alloc(front_root(rig));
            // Set once for the run: the presets with the press effect move this widget, and the
            // others leave it alone.
            transition_overlay_set_pressed_widget(overlay, scene);
            gui_unlock(rig.gui);
            for(const Case& c : cases) {
                const std::string path = seed_anim_path(c.name);
                TransitionOverlayPreset preset{TransitionOverlayTypeMask, TransitionOverlayBlendModeAdd,
                                               {c.in_ms, c.out_ms}, c.effect, {}};
                preset.mask.file_path = path.c_str();
                gui_lock(rig.gui);
                // The round before left the scene blue, so the grey starting picture is restored
                // and drawn before show() captures it.
                widget_set_background_color(scene, Color{.b = 60, .g = 60, .r = 60}, 1.0f);
                transition_overlay_set_preset(overlay, &preset);
                gui_unlock(rig.gui);
                refresh();
                gui_lock(rig.gui);
                transition_overlay_show(overlay);
                widget_set_background_color(scene, Color{.b = 90, .g = 0, .r = 0}, 1.0f);  // the new scene
                transition_overlay_start(overlay);
                gui_unlock(rig.gui);
                tavo_delay_ms(c.in_ms + 40);  // the mask's frames come a little late
                const Bytes lit = frame_of(rig, GuiDisplayIdFront);
                double sum[3] = {0, 0, 0};  // B, G, R
                // Adds up each channel's mean over the 72 x 16 pixels, i % 3 selecting blue, green
                // or red. A mean lets a mask that lights just part of the display still count.
                for(size_t i = 0; i < lit.size(); i++) sum[i % 3] += lit[i] / double(72 * 16);
                // The grey scene alone adds up to 3 x 60 = 180, so the mask has to bring at least
                // 150 more over the three channels.
                EXPECT_GT(sum[0] + sum[1] + sum[2], 3 * 60 + 150) << c.name;
                // The tint is judged by red against green because both scenes have equal amounts
                // of these two, 60 and 60 or 0 and 0. A difference can therefore come from the
                // mask alone, while blue also carries the new scene's 90.
                switch(c.tint) {
                case Red:
                    EXPECT_GT(sum[2], sum[1] + 40) << c.name;
                    break;
                case Green:
                    EXPECT_GT(sum[1], sum[2] + 40) << c.name;
                    break;
                case Neutral:
                    EXPECT_NEAR(sum[2], sum[1], 10) << c.name;
                    break;
                }
                tavo_delay_ms(c.out_ms + 300);
                // The exact match over the whole front also covers the press effect: a scene left
                // shifted down would uncover rows at the top.
                EXPECT_TRUE(all_pixels(frame_of(rig, GuiDisplayIdFront), 90, 0, 0)) << c.name;
            }
            gui_lock(rig.gui);
            transition_overlay_free(overlay);
            widget_free(scene);
            gui_unlock(rig.gui);
        },
        files);
}

// The pause overlay's flash from the card dies away to leave the dimmed picture and its text.
TEST(VimoWidgets, ThePauseFlashOfTheCardDiesAway) {
    // Uses the real flash, which the overlay test above replaces with black frames.
    const guitest::Files files = seed_animations({"transition_pause_72x16"});
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            Widget* scene = widget_alloc(front_root(rig));
            widget_set_background_color(scene, Color{.b = 0, .g = 0, .r = 90}, 1.0f);
            PauseOverlay* overlay = pause_overlay_alloc(front_root(rig));
            gui_unlock(rig.gui);
            refresh();
            gui_lock(rig.gui);
            pause_overlay_show(overlay, true);
            gui_unlock(rig.gui);
            // The last pixel of the front, byte (15 x 72 + 71) x 3 = 3453. The scene has no blue
            // and dimming cannot add any, so blue here comes from the flash; the final 0 also
            // shows that the text does not reach this corner.
            auto corner = [&] { return frame_of(rig, GuiDisplayIdFront)[(15 * 72 + 71) * 3]; };  // blue, bottom right
            tavo_delay_ms(60);
            EXPECT_GT(corner(), 40);  // the flash over the dimmed red
            tavo_delay_ms(800);
            EXPECT_EQ(corner(), 0);
            gui_lock(rig.gui);
            pause_overlay_free(overlay);
            widget_free(scene);
            gui_unlock(rig.gui);
        },
        files);
}

}  // namespace
