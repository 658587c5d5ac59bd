// Frames drawn from short drawing commands, one command a line of animgen's recipe:
//
//   NAME key=value... [frames=A..B] [ease=linear|in|out|inout]
//
// Each frame starts black; the commands paint over it in order, each only on the frames of its
// span (all frames when `frames` is not given). A number or a colour written "A..B" moves from A
// on the span's first frame to B on its last, along the ease; a plain value holds.
//
//   fill  color=C                       the whole frame
//   rect  x y w h color=C               a rectangle (wipes, bars)
//   ramp  x y w h from=C to=C           a rectangle shaded left to right from one colour to another
//   oval  cx cy rx ry color=C           a filled ellipse, its edge smoothed over 4x4 sub-pixels
//   text  text='...' font=F x y color=C [align=left|center|right]
//                                       a line of a firmware font; y is the top of its line box, x
//                                       its left end, centre or right end
//
// Colours are RRGGBB in hex; numbers may be negative or fractional (positions round to pixels).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<Rgb> px;  // rows top to bottom

    Picture(uint32_t w, uint32_t h) : width(w), height(h), px((size_t)w * h, Rgb{0, 0, 0}) {}
    Rgb& at(uint32_t x, uint32_t y) { return px[(size_t)y * width + x]; }
    const Rgb& at(uint32_t x, uint32_t y) const { return px[(size_t)y * width + x]; }
};

enum class Ease { Linear, In, Out, InOut };

// A value over the span: `from` on its first frame, `to` on its last.
struct Moving {
    double from = 0, to = 0;
};

struct MovingColor {
    Rgb from{0, 0, 0}, to{0, 0, 0};
};

struct DrawCommand {
    std::string name;
    uint32_t first = 0, last = 0;  // the span, inclusive
    Ease ease = Ease::Linear;
    std::map<std::string, Moving> numbers;
    std::map<std::string, MovingColor> colors;
    std::string text;
    const void* font = nullptr;  // an lv_font_t
    int align = -1;              // -1 left, 0 centre, 1 right
};

// Parses one command for an animation of `frame_count` frames; false with `why` for an unknown
// command or key, a missing or malformed value, an unknown font, a glyph the font lacks, or a
// span outside the frames.
bool draw_parse(const std::string& line, uint32_t frame_count, DrawCommand& out, std::string* why);

// Paints the command as it is on `frame` (nothing outside its span).
void draw_apply(const DrawCommand& command, uint32_t frame, Picture& picture);

// The width in pixels of `text` in the command's font (the advances, as a label lays them out).
int32_t draw_text_width(const DrawCommand& command);
