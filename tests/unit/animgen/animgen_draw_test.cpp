// animgen's drawing commands: what each paints, where its span and ease put it, what the parser
// refuses; text against the graphics layer's own labels in the same fonts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "anim_draw.h"
#include "lvgl_fonts.h"

namespace {

constexpr Rgb black{0, 0, 0}, white{255, 255, 255}, red{255, 0, 0};

DrawCommand parse(const std::string& line, uint32_t frames = 10) {
    DrawCommand c;
    std::string why;
    EXPECT_TRUE(draw_parse(line, frames, c, &why)) << line << ": " << why;
    return c;
}

Picture draw(const std::string& line, uint32_t w, uint32_t h, uint32_t frame = 0, uint32_t frames = 10) {
    Picture p(w, h);
    draw_apply(parse(line, frames), frame, p);
    return p;
}

size_t count(const Picture& p, const Rgb& c) {
    return (size_t)std::count(p.px.begin(), p.px.end(), c);
}

TEST(AnimDraw, RefusesWhatItCannotDraw) {
    const char* bad[] = {
        "",                                          // no command
        "circle cx=1 cy=1 r=2 color=ffffff",         // no such command
        "rect x=0 y=0 w=1 color=ffffff",             // no h
        "rect x=0 y=0 w=1 h=1",                      // no colour
        "rect x=0 y=0 w=1 h=1 color=fff",            // short colour
        "rect x=0 y=0 w=1 h=1 color=ggffff",         // not hex
        "rect x=a y=0 w=1 h=1 color=ffffff",         // not a number
        "rect x=0..  y=0 w=1 h=1 color=ffffff",      // half a range
        "rect x=nan y=0 w=1 h=1 color=ffffff",       // not finite
        "rect x=0 y=0 w=1 h=1 r=2 color=ffffff",     // a key of another command
        "rect x=0 y=0 w=1 h=1 color=ffffff frames=5..3",   // span backwards
        "rect x=0 y=0 w=1 h=1 color=ffffff frames=0..10",  // past the last frame
        "rect x=0 y=0 w=1 h=1 color=ffffff ease=bounce",
        "rect x=0 y=0 w=1 h=1 color=ffffff stray",   // not key=value
        "fill color=ffffff frames=-1..3",
        "text text='AB' x=0 y=0 color=ffffff",       // no font
        "text font=ark_regular_10 x=0 y=0 color=ffffff",                     // no text
        "text text='A' font=helvetica_10 x=0 y=0 color=ffffff",             // no such font
        "text text='caf\xC3\xA9' font=ark_regular_10 x=0 y=0 color=ffffff", // a glyph it lacks
        "text text='12h' font=somybmp_7 x=0 y=0 color=ffffff",              // ditto
        "text text='\xC3' font=ark_regular_10 x=0 y=0 color=ffffff",        // cut UTF-8
        "text text='AB font=ark_regular_10 x=0 y=0 color=ffffff",           // open quote
        "text text='AB' font=ark_regular_10 x=0 y=0 color=ffffff align=top",
    };
    for(const char* line : bad) {
        DrawCommand c;
        std::string why;
        EXPECT_FALSE(draw_parse(line, 10, c, &why)) << line;
        EXPECT_FALSE(why.empty()) << line;
    }
}

TEST(AnimDraw, ValuesMoveOverTheSpanAlongTheEase) {
    // A one-pixel-wide rectangle moving x 0..9 over frames 2..5 holds nothing outside them.
    struct Case {
        const char* ease;
        uint32_t frame;
        int x;  // -1: not drawn
    };
    const Case cases[] = {
        {"linear", 1, -1}, {"linear", 2, 0}, {"linear", 3, 3}, {"linear", 4, 6}, {"linear", 5, 9}, {"linear", 6, -1},
        {"in", 2, 0},      {"in", 3, 1},     {"in", 4, 4},     {"in", 5, 9},
        {"out", 2, 0},     {"out", 3, 5},    {"out", 4, 8},    {"out", 5, 9},
        {"inout", 2, 0},   {"inout", 3, 2},  {"inout", 4, 7},  {"inout", 5, 9},
    };
    for(const Case& c : cases) {
        Picture p = draw(std::string("rect x=0..9 y=0 w=1 h=1 color=ffffff frames=2..5 ease=") + c.ease, 10, 1,
                         c.frame);
        int at = -1;
        for(int x = 0; x < 10; x++)
            if(p.at(x, 0) == white) at = x;
        EXPECT_EQ(at, c.x) << c.ease << " frame " << c.frame;
        EXPECT_LE(count(p, white), 1u);
    }
    // A span of one frame shows the first value; colours move like numbers.
    EXPECT_EQ(draw("fill color=000000..ffffff frames=4", 1, 1, 4).at(0, 0), black);
    EXPECT_EQ(draw("fill color=ff0000..0000ff", 1, 1, 9).at(0, 0), (Rgb{0, 0, 255}));
    EXPECT_EQ(draw("fill color=ff0000..0000ff frames=0..2", 1, 1, 1).at(0, 0), (Rgb{128, 0, 128}));
}

TEST(AnimDraw, RectanglesAreClippedToThePicture) {
    struct Case {
        const char* line;
        size_t painted;
    };
    const Case cases[] = {
        {"rect x=-3 y=-2 w=5 h=4 color=ff0000", 2 * 2},  // the corner that is inside
        {"rect x=6 y=3 w=10 h=10 color=ff0000", 2 * 1},
        {"rect x=0 y=0 w=8 h=4 color=ff0000", 32},
        {"rect x=2 y=1 w=0 h=3 color=ff0000", 0},
        {"rect x=2 y=1 w=-4 h=3 color=ff0000", 0},
        {"rect x=8 y=0 w=3 h=4 color=ff0000", 0},
        {"rect x=-1e12 y=0 w=2e12 h=4 color=ff0000", 32},  // far out, no overflow
        {"rect x=1.4 y=0.6 w=1.5 h=1 color=ff0000", 2},   // rounded to whole pixels
    };
    for(const Case& c : cases) {
        Picture p = draw(c.line, 8, 4);
        EXPECT_EQ(count(p, red), c.painted) << c.line;
        EXPECT_EQ(count(p, red) + count(p, black), p.px.size()) << c.line;
    }
    Picture p = draw("rect x=1.4 y=0.6 w=1.5 h=1 color=ff0000", 8, 4);
    EXPECT_EQ(p.at(1, 1), red);
    EXPECT_EQ(p.at(2, 1), red);
}

TEST(AnimDraw, RampsRunFromOneColourToTheOtherEvenWhenCut) {
    Picture p = draw("ramp x=0 y=0 w=5 h=2 from=000000 to=ff0080", 5, 2);
    const uint8_t reds[] = {0, 64, 128, 191, 255};
    for(int x = 0; x < 5; x++) {
        EXPECT_EQ(p.at(x, 0), (Rgb{reds[x], 0, uint8_t(std::lround(reds[x] * 128.0 / 255))})) << x;
        EXPECT_EQ(p.at(x, 1), p.at(x, 0)) << x;
    }
    // Cut at the left edge: the visible part keeps the colours of the whole ramp.
    Picture cut = draw("ramp x=-2 y=0 w=5 h=1 from=000000 to=ff0000", 5, 1);
    EXPECT_EQ(cut.at(0, 0).r, 128);
    EXPECT_EQ(cut.at(2, 0).r, 255);
    EXPECT_EQ(cut.at(3, 0), black);
    EXPECT_EQ(draw("ramp x=1 y=0 w=1 h=1 from=ff0000 to=00ff00", 3, 1).at(1, 0), red);
}

TEST(AnimDraw, OvalsAreSymmetricWithSmoothEdges) {
    Picture p = draw("oval cx=36 cy=8 rx=20 ry=6 color=ffffff", 72, 16);
    for(uint32_t y = 0; y < 16; y++)
        for(uint32_t x = 0; x < 72; x++) {
            EXPECT_EQ(p.at(x, y), p.at(71 - x, y)) << x << "," << y;
            EXPECT_EQ(p.at(x, y), p.at(x, 15 - y)) << x << "," << y;
        }
    EXPECT_EQ(p.at(36, 8), white);
    EXPECT_EQ(p.at(54, 8), white);   // inside the end of the long axis
    EXPECT_EQ(p.at(56, 8), black);   // just outside it
    EXPECT_EQ(p.at(36, 1), black);   // above the short axis
    double ink = 0;
    size_t grey = 0;
    for(const Rgb& c : p.px) {
        EXPECT_TRUE(c.r == c.g && c.g == c.b);
        ink += c.r / 255.0;
        grey += c.r != 0 && c.r != 255;
    }
    EXPECT_NEAR(ink, M_PI * 20 * 6, 4.0);  // the area, edge pixels counted by their share
    EXPECT_GT(grey, 10u);
    // An edge pixel mixes with what lies below; a radius of 0 draws nothing.
    Picture over(3, 3);
    for(Rgb& c : over.px) c = red;
    draw_apply(parse("oval cx=1.5 cy=1.5 rx=1.5 ry=1.5 color=0000ff"), 0, over);
    EXPECT_EQ(over.at(1, 1), (Rgb{0, 0, 255}));
    EXPECT_GT(over.at(0, 0).r, 0);
    EXPECT_GT(over.at(0, 0).b, 0);
    EXPECT_EQ(count(draw("oval cx=4 cy=4 rx=0 ry=3 color=ffffff", 8, 8), black), 64u);
    EXPECT_EQ(count(draw("oval cx=-40 cy=4 rx=3 ry=3 color=ffffff", 8, 8), black), 64u);
}

// The graphics layer's display drawing into a buffer of its own.
class Screen {
public:
    Screen(int32_t w, int32_t h) : buf_(size_t(w) * h * 3), disp_(lv_display_create(w, h)) {
        lv_display_set_flush_cb(disp_, [](lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); });
        lv_display_set_color_format(disp_, LV_COLOR_FORMAT_RGB888);
        lv_display_set_buffers(disp_, buf_.data(), nullptr, uint32_t(buf_.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_display_set_default(disp_);
        lv_obj_t* screen = lv_display_get_screen_active(disp_);
        lv_obj_set_style_bg_color(screen, lv_color_black(), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, LV_PART_MAIN);
    }
    ~Screen() { lv_display_delete(disp_); }

    // A label of `text` with its top-left corner at (x, y), as a picture.
    Picture label(const lv_font_t* font, const char* text, int32_t x, int32_t y, lv_color_t color) {
        lv_obj_t* label = lv_label_create(lv_display_get_screen_active(disp_));
        lv_obj_set_style_text_font(label, font, LV_PART_MAIN);
        lv_obj_set_style_text_color(label, color, LV_PART_MAIN);
        lv_label_set_text(label, text);
        lv_obj_set_pos(label, x, y);
        lv_refr_now(disp_);
        Picture p(lv_display_get_horizontal_resolution(disp_), lv_display_get_vertical_resolution(disp_));
        for(uint32_t py = 0; py < p.height; py++)
            for(uint32_t px = 0; px < p.width; px++) {
                const uint8_t* b = static_cast<const uint8_t*>(lv_draw_buf_goto_xy(lv_display_get_buf_active(disp_), px, py));
                p.at(px, py) = Rgb{b[2], b[1], b[0]};
            }
        lv_obj_delete(label);
        return p;
    }

private:
    std::vector<uint8_t> buf_;
    lv_display_t* disp_;
};

TEST(AnimDraw, TextSitsWhereTheFirmwaresLabelsPutIt) {
    lv_init();
    struct Case {
        const char* font_name;
        const lv_font_t* font;
        const char* text;
        int32_t x, y;
    };
    const Case cases[] = {
        {"ark_regular_10", &lv_font_ark_regular_10, "Work gy", 1, 0},
        {"ark_regular_20", &lv_font_ark_regular_20, "VIMO", 1, -2},  // cut at the top
        {"tiny5_8", &lv_font_tiny5_8, "SETUP \xE2\x96\xB6", 3, 9},    // cut at the bottom
        {"tiny_6", &lv_font_tiny_6, "PRESS START", -2, 10},          // and at the left
        {"cubic_12", &lv_font_cubic_12, "T.Tp", 50, 2},              // kerned, cut at the right
        {"ark_numerals_small_10", &lv_font_ark_numerals_small_10, "59", 10, 4},
        {"somybmp_7", &lv_font_somybmp_7, "1/3", 30, 5},
    };
    Screen screen(72, 16);
    for(const Case& c : cases) {
        Picture want = screen.label(c.font, c.text, c.x, c.y, lv_color_make(255, 40, 40));
        const std::string line = std::string("text text='") + c.text + "' font=" + c.font_name + " x=" +
                                 std::to_string(c.x) + " y=" + std::to_string(c.y) + " color=ff2828";
        Picture got = draw(line, 72, 16);
        EXPECT_GT(count(want, Rgb{255, 40, 40}), 10u) << c.text;
        int wrong = 0;
        for(uint32_t y = 0; y < 16; y++)
            for(uint32_t x = 0; x < 72; x++)
                if(!(got.at(x, y) == want.at(x, y)) && wrong++ < 3) ADD_FAILURE() << c.text << " at " << x << "," << y;
    }
    // Centred and right-aligned text ends where a left-aligned one of its width would.
    DrawCommand left = parse("text text='REST' font=ark_regular_10 x=12 y=0 color=ffffff");
    ASSERT_EQ(draw_text_width(left), 24);
    const Picture at_left = draw("text text='REST' font=ark_regular_10 x=12 y=0 color=ffffff", 48, 10);
    EXPECT_EQ(draw("text text='REST' font=ark_regular_10 x=24 y=0 align=center color=ffffff", 48, 10).px, at_left.px);
    EXPECT_EQ(draw("text text='REST' font=ark_regular_10 x=36 y=0 align=right color=ffffff", 48, 10).px, at_left.px);
}

}  // namespace
