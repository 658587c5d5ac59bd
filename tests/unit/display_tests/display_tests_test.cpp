// The patterns of both display tests drawn into their canvases, read back from the gui's frame
// buffers.
#include <gtest/gtest.h>

#include <functional>

#include "back_display_test.h"
#include "front_display_test.h"
#include "gui_fixture.hpp"

namespace {

// Sixteen stripes over 160 columns are 10 pixels wide and over 80 rows 5 pixels high, hence x / 10
// and y / 5 in the expected pixels.
constexpr int BW = 160, BH = 80, FW = 72, FH = 16;

// Level 0 is the brightest and 15 is black, in steps of 255 / 15 = 17: grey(0) is 255, grey(7) is
// 136 and grey(15) is 0.
int grey(int level) {
    return (15 - level) * 17;
}

TEST(DisplayTests, BackPatternsDrawTheirStripesAndSquares) {
    struct Case {
        const char* what;
        BackDisplayTestPattern pattern;
        // Counts down from the brightness in the case's name: "Fill at 8" passes 15 - 8 = 7, and
        // grey(7) is 8 * 17 = 136.
        uint8_t level;
        std::function<int(int x, int y)> pixel;
    };
    // The level also limits which stripes of a gradient are drawn. "Gradient V at 5" passes 10, so
    // stripes 10 to 15 show (rows 50 to 79) and the rest is black. "Gradient VR at 8" passes 7 and
    // keeps the other end: 15 - y / 5 > 7 holds for stripes 0 to 7, rows 0 to 39.
    const Case cases[] = {
        {"Fill at 8", BackDisplayTestPatternFill, 7, [](int, int) { return grey(7); }},
        {"Fill inverted at 15", BackDisplayTestPatternFillInverted, 0, [](int, int) { return 0; }},
        {"Checker", BackDisplayTestPatternCheckerboard, 0,
         [](int x, int y) { return (x / 16 + y / 16) % 2 == 0 ? 255 : 0; }},
        {"Gradient H at 15: all 16 stripes", BackDisplayTestPatternGradientHorizontal, 0,
         [](int x, int) { return grey(x / 10); }},
        {"Gradient H at 0: only the black one", BackDisplayTestPatternGradientHorizontal, 15,
         [](int, int) { return 0; }},
        {"Gradient V at 5", BackDisplayTestPatternGradientVertical, 10,
         [](int, int y) { return y / 5 >= 10 ? grey(y / 5) : 0; }},
        {"Gradient HR at 15: fifteen stripes", BackDisplayTestPatternGradientReverseHorizontal, 0,
         [](int x, int) { return x / 10 < 15 ? grey(x / 10) : 0; }},
        {"Gradient HR at 0: none", BackDisplayTestPatternGradientReverseHorizontal, 15, [](int, int) { return 0; }},
        {"Gradient VR at 8", BackDisplayTestPatternGradientReverseVertical, 7,
         [](int, int y) { return 15 - y / 5 > 7 ? grey(y / 5) : 0; }},
        {"Rand Gr at 0", BackDisplayTestPatternRand10Grayscale, 15, [](int, int) { return 0; }},
    };
    guitest::run([&](guitest::Rig& rig) {
        // The gui lock is held around each change to widgets or canvas and released before the
        // refresh, since the gui thread needs it to draw.
        gui_lock(rig.gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdSystem), GuiDisplayIdBack);
        Canvas* canvas = canvas_alloc(root, BW, BH);
        gui_unlock(rig.gui);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.what);
            gui_lock(rig.gui);
            // All cases draw on the same canvas, so pixels left over from the previous pattern
            // count as wrong.
            back_display_test_canvas_update(canvas, c.pattern, c.level);
            gui_unlock(rig.gui);
            guitest::refresh();
            const guitest::Bytes frame = guitest::frame_of(rig, GuiDisplayIdBack);
            // Mismatches are counted so that a bad pattern gives one failure and not up to 12800.
            int wrong = 0;
            for(int y = 0; y < BH; y++) {
                for(int x = 0; x < BW; x++) wrong += frame[size_t(y * BW + x)] != c.pixel(x, y);
            }
            EXPECT_EQ(wrong, 0);
        }
        gui_lock(rig.gui);
        canvas_free(canvas);
        gui_unlock(rig.gui);
    });
}

// Blue comes first, as in the front frame's bytes. The members are int so that the computed
// colours below fit in braces without narrowing.
struct Bgr {
    int b, g, r;
    bool operator==(const Bgr&) const = default;
};

TEST(DisplayTests, FrontPatternsDrawTheirShapesInTheirColour) {
    struct Case {
        const char* what;
        FrontDisplayTestPattern pattern;
        FrontDisplayTestColor color;
        std::function<Bgr(int x, int y)> pixel;
    };
    const Bgr off{0, 0, 0};
    // The purple gradient runs from 1 at x = 0 to 1 + 71 * 255 / 72 = 252 at the last column, so
    // it does not reach 255. The low gradient's blue is the column number itself, 0 to 71. The
    // cyan bars are 12 columns wide and repeat every 24.
    const Case cases[] = {
        {"red chess", FrontDisplayTestPatternChess, FrontDisplayTestColorRed,
         [&](int x, int y) { return (x / 4) % 2 == (y / 4) % 2 ? Bgr{0, 0, 255} : off; }},
        {"green rows", FrontDisplayTestPatternLinesHorizontal, FrontDisplayTestColorGreen,
         [&](int, int y) { return y % 2 == 0 ? Bgr{0, 255, 0} : off; }},
        {"cyan bars", FrontDisplayTestPatternRectangulars, FrontDisplayTestColorCian,
         [&](int x, int) { return x % 24 < 12 ? Bgr{255, 255, 0} : off; }},
        {"white frame", FrontDisplayTestPatternFrame, FrontDisplayTestColorWhite,
         [&](int x, int y) { return x == 0 || y == 0 || x == FW - 1 || y == FH - 1 ? Bgr{255, 255, 255} : off; }},
        {"purple gradient", FrontDisplayTestPatternGradientFull, FrontDisplayTestColorPurple,
         [&](int x, int) { return Bgr{1 + x * 255 / FW, 0, 1 + x * 255 / FW}; }},
        {"blue low gradient", FrontDisplayTestPatternGradientLow, FrontDisplayTestColorBlue,
         [&](int x, int) { return Bgr{x, 0, 0}; }},
    };
    guitest::run([&](guitest::Rig& rig) {
        gui_lock(rig.gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
        Canvas* canvas = canvas_alloc(root, FW, FH);
        gui_unlock(rig.gui);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.what);
            gui_lock(rig.gui);
            front_display_test_set(canvas, c.pattern, c.color);
            gui_unlock(rig.gui);
            guitest::refresh();
            const guitest::Bytes frame = guitest::frame_of(rig, GuiDisplayIdFront);
            int wrong = 0;
            for(int y = 0; y < FH; y++) {
                for(int x = 0; x < FW; x++) {
                    // Three bytes for each pixel, row after row: pixel (1, 1) starts at (72 + 1) *
                    // 3 = 219.
                    const uint8_t* p = &frame[size_t(y * FW + x) * 3];
                    wrong += !(Bgr{p[0], p[1], p[2]} == c.pixel(x, y));
                }
            }
            EXPECT_EQ(wrong, 0);
        }
        // Freed under the lock as well, because the canvas is still part of the gui's widget tree.
        gui_lock(rig.gui);
        canvas_free(canvas);
        gui_unlock(rig.gui);
    });
}

}  // namespace
