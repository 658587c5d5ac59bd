#include "anim_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "lvgl_fonts.h"

namespace {

bool refuse(std::string* why, const std::string& text) {
    if(why) *why = text;
    return false;
}

struct NamedFont {
    const char* name;
    const lv_font_t* font;
};

const NamedFont fonts[] = {
    {"tiny_6", &lv_font_tiny_6},
    {"tiny5_8", &lv_font_tiny5_8},
    {"cubic_12", &lv_font_cubic_12},
    {"ark_regular_10", &lv_font_ark_regular_10},
    {"ark_regular_20", &lv_font_ark_regular_20},
    {"ark_numerals_regular_10", &lv_font_ark_numerals_regular_10},
    {"ark_numerals_condensed_10", &lv_font_ark_numerals_condensed_10},
    {"ark_numerals_small_10", &lv_font_ark_numerals_small_10},
    {"somybmp_7", &lv_font_somybmp_7},
};

// Which keys each command takes: numbers, colours, and whether it draws text.
struct CommandKeys {
    const char* name;
    std::set<std::string> numbers;
    std::set<std::string> colors;
    bool text;
};

const CommandKeys commands[] = {
    {"fill", {}, {"color"}, false},
    {"rect", {"x", "y", "w", "h"}, {"color"}, false},
    {"ramp", {"x", "y", "w", "h"}, {"from", "to"}, false},
    {"oval", {"cx", "cy", "rx", "ry"}, {"color"}, false},
    {"text", {"x", "y"}, {"color"}, true},
};

// Splits on spaces; a value may be quoted with single quotes to hold spaces.
bool tokenize(const std::string& line, std::vector<std::string>& tokens, std::string* why) {
    std::string token;
    bool in_token = false, quoted = false;
    for(char c : line) {
        if(quoted) {
            if(c == '\'')
                quoted = false;
            else
                token += c;
        } else if(c == '\'') {
            quoted = in_token = true;
        } else if(c == ' ' || c == '\t' || c == '\n') {
            if(in_token) tokens.push_back(token);
            token.clear();
            in_token = false;
        } else {
            token += c;
            in_token = true;
        }
    }
    if(quoted) return refuse(why, "a quote is not closed");
    if(in_token) tokens.push_back(token);
    return true;
}

bool parse_number(const std::string& s, double& out) {
    if(s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(out);
}

bool parse_color(const std::string& s, Rgb& out) {
    if(s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 16);
    out = Rgb{(uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    return true;
}

// "A" or "A..B" into its two ends.
template <typename T, typename Parse>
bool parse_moving(const std::string& s, T& from, T& to, Parse parse) {
    size_t dots = s.find("..");
    if(dots == std::string::npos) {
        if(!parse(s, from)) return false;
        to = from;
        return true;
    }
    return parse(s.substr(0, dots), from) && parse(s.substr(dots + 2), to);
}

bool parse_frame(const std::string& s, uint32_t& out) {
    if(s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) return false;
    out = (uint32_t)std::strtoul(s.c_str(), nullptr, 10);
    return true;
}

// Decodes one UTF-8 character at `i`, moving past it; 0 at the end or on a bad sequence.
uint32_t next_utf8(const std::string& s, size_t& i) {
    if(i >= s.size()) return 0;
    uint8_t c = (uint8_t)s[i++];
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if(more < 0) return 0;
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for(int k = 0; k < more; k++) {
        if(i >= s.size() || ((uint8_t)s[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | ((uint8_t)s[i++] & 0x3F);
    }
    return cp;
}

std::vector<uint32_t> code_points(const std::string& s, bool& valid) {
    std::vector<uint32_t> out;
    size_t i = 0;
    valid = true;
    while(i < s.size()) {
        uint32_t cp = next_utf8(s, i);
        if(cp == 0) {
            valid = false;
            break;
        }
        out.push_back(cp);
    }
    return out;
}

bool font_has_all(const lv_font_t* font, const std::vector<uint32_t>& text, std::string* why) {
    for(uint32_t cp : text) {
        lv_font_glyph_dsc_t g;
        if(!lv_font_get_glyph_dsc(font, &g, cp, 0)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", (unsigned)cp);
            return refuse(why, std::string("the font has no glyph for ") + hex);
        }
    }
    return true;
}

bool check_keys(DrawCommand& out, const CommandKeys& keys, bool has_font, std::string* why) {
    for(const std::string& k : keys.numbers)
        if(!out.numbers.count(k)) return refuse(why, out.name + " needs " + k);
    for(const std::string& k : keys.colors)
        if(!out.colors.count(k)) return refuse(why, out.name + " needs " + k);
    if(!keys.text) return true;
    if(out.text.empty()) return refuse(why, "text needs text");
    if(!has_font) return refuse(why, "text needs font");
    bool valid = false;
    std::vector<uint32_t> cps = code_points(out.text, valid);
    if(!valid) return refuse(why, "the text is not UTF-8");
    return font_has_all(static_cast<const lv_font_t*>(out.font), cps, why);
}

bool parse_key(DrawCommand& out, const CommandKeys& keys, const std::string& key, const std::string& value,
               bool& has_span, bool& has_font, std::string* why) {
    if(key == "frames") {
        has_span = true;
        return parse_moving(value, out.first, out.last, parse_frame) || refuse(why, "bad frames '" + value + "'");
    }
    if(key == "ease") {
        static const std::map<std::string, Ease> eases = {
            {"linear", Ease::Linear}, {"in", Ease::In}, {"out", Ease::Out}, {"inout", Ease::InOut}};
        auto e = eases.find(value);
        if(e == eases.end()) return refuse(why, "unknown ease '" + value + "'");
        out.ease = e->second;
        return true;
    }
    if(keys.numbers.count(key)) {
        Moving& m = out.numbers[key];
        return parse_moving(value, m.from, m.to, parse_number) || refuse(why, "bad " + key + " '" + value + "'");
    }
    if(keys.colors.count(key)) {
        MovingColor& m = out.colors[key];
        return parse_moving(value, m.from, m.to, parse_color) || refuse(why, "bad colour '" + value + "'");
    }
    if(keys.text && key == "text") {
        out.text = value;
        return true;
    }
    if(keys.text && key == "font") {
        for(const NamedFont& f : fonts)
            if(value == f.name) {
                out.font = f.font;
                has_font = true;
                return true;
            }
        return refuse(why, "unknown font '" + value + "'");
    }
    if(keys.text && key == "align") {
        static const std::map<std::string, int> aligns = {{"left", -1}, {"center", 0}, {"right", 1}};
        auto a = aligns.find(value);
        if(a == aligns.end()) return refuse(why, "unknown align '" + value + "'");
        out.align = a->second;
        return true;
    }
    return refuse(why, out.name + " takes no " + key);
}

uint8_t mix(uint8_t a, uint8_t b, double t) {
    return (uint8_t)std::lround(a + (b - a) * t);
}

Rgb mix(const Rgb& a, const Rgb& b, double t) {
    return Rgb{mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t)};
}

double value(const DrawCommand& c, const char* key, double t) {
    const Moving& m = c.numbers.at(key);
    return m.from + (m.to - m.from) * t;
}

Rgb color(const DrawCommand& c, const char* key, double t) {
    const MovingColor& m = c.colors.at(key);
    return mix(m.from, m.to, t);
}

// How far along its span the command is on `frame`, 0 .. 1 after the ease.
double progress(const DrawCommand& c, uint32_t frame) {
    if(c.last == c.first) return 0;
    double t = std::clamp(((double)frame - c.first) / (c.last - c.first), 0.0, 1.0);
    switch(c.ease) {
    case Ease::Linear:
        return t;
    case Ease::In:
        return t * t;
    case Ease::Out:
        return 1 - (1 - t) * (1 - t);
    case Ease::InOut:
        return t * t * (3 - 2 * t);
    }
    return t;
}

// Far beyond any picture, yet far from overflowing when added.
int64_t pixel(double v) {
    return std::llround(std::clamp(v, -1e15, 1e15));
}

// The columns and rows of a rectangle that lie on the picture, as half-open ranges.
struct Span {
    int32_t x0, y0, x1, y1;
};

Span clip(const Picture& p, int64_t x, int64_t y, int64_t w, int64_t h) {
    auto inside = [](int64_t v, uint32_t size) { return (int32_t)std::clamp<int64_t>(v, 0, size); };
    return Span{inside(x, p.width), inside(y, p.height), inside(x + std::max<int64_t>(w, 0), p.width),
                inside(y + std::max<int64_t>(h, 0), p.height)};
}

void draw_rect(const DrawCommand& c, double t, Picture& p) {
    Span s = clip(p, pixel(value(c, "x", t)), pixel(value(c, "y", t)), pixel(value(c, "w", t)), pixel(value(c, "h", t)));
    Rgb ink = color(c, "color", t);
    for(int32_t py = s.y0; py < s.y1; py++)
        for(int32_t px = s.x0; px < s.x1; px++) p.at(px, py) = ink;
}

void draw_ramp(const DrawCommand& c, double t, Picture& p) {
    int64_t x = pixel(value(c, "x", t)), w = pixel(value(c, "w", t));
    Span s = clip(p, x, pixel(value(c, "y", t)), w, pixel(value(c, "h", t)));
    Rgb from = color(c, "from", t), to = color(c, "to", t);
    for(int32_t px = s.x0; px < s.x1; px++) {
        Rgb ink = mix(from, to, w == 1 ? 0.0 : (double)(px - x) / (w - 1));
        for(int32_t py = s.y0; py < s.y1; py++) p.at(px, py) = ink;
    }
}

void draw_oval(const DrawCommand& c, double t, Picture& p) {
    double cx = value(c, "cx", t), cy = value(c, "cy", t), rx = value(c, "rx", t), ry = value(c, "ry", t);
    if(rx <= 0 || ry <= 0) return;
    Rgb ink = color(c, "color", t);
    Span s = clip(p, pixel(std::floor(cx - rx)), pixel(std::floor(cy - ry)), pixel(std::ceil(2 * rx)) + 2,
                  pixel(std::ceil(2 * ry)) + 2);
    constexpr int sub = 4;
    for(int32_t py = s.y0; py < s.y1; py++)
        for(int32_t px = s.x0; px < s.x1; px++) {
            int inside = 0;
            for(int j = 0; j < sub; j++)
                for(int i = 0; i < sub; i++) {
                    double dx = (px + (i + 0.5) / sub - cx) / rx, dy = (py + (j + 0.5) / sub - cy) / ry;
                    inside += dx * dx + dy * dy <= 1.0;
                }
            if(inside) p.at(px, py) = mix(p.at(px, py), ink, (double)inside / (sub * sub));
        }
}

// Glyphs as the graphics layer's labels place them: on the font's base line, counted up from
// the bottom of the line box, each moved by its own offsets.
void draw_text(const DrawCommand& c, double t, Picture& p) {
    const lv_font_t* font = static_cast<const lv_font_t*>(c.font);
    bool valid = false;
    std::vector<uint32_t> cps = code_points(c.text, valid);
    int32_t width = draw_text_width(c);
    int64_t x = pixel(value(c, "x", t)) - (c.align < 0 ? 0 : c.align == 0 ? width / 2 : width);
    int64_t top = pixel(value(c, "y", t));
    Rgb ink = color(c, "color", t);
    for(size_t i = 0; i < cps.size(); i++) {
        lv_font_glyph_dsc_t g;
        lv_font_get_glyph_dsc(font, &g, cps[i], i + 1 < cps.size() ? cps[i + 1] : 0);
        const uint8_t* bits =
            g.box_w && g.box_h ? (const uint8_t*)g.resolved_font->get_glyph_bitmap(&g, nullptr) : nullptr;
        int64_t gx = x + g.ofs_x, gy = top + (font->line_height - font->base_line) - g.box_h - g.ofs_y;
        for(int32_t by = 0; bits && by < g.box_h; by++)
            for(int32_t bx = 0; bx < g.box_w; bx++) {
                uint32_t bit = (uint32_t)(by * g.box_w + bx);
                int64_t px = gx + bx, py = gy + by;
                if(px < 0 || py < 0 || px >= (int64_t)p.width || py >= (int64_t)p.height) continue;
                if((bits[bit >> 3] >> (7 - (bit & 7))) & 1) p.at((uint32_t)px, (uint32_t)py) = ink;
            }
        x += g.adv_w;
    }
}

}  // namespace

bool draw_parse(const std::string& line, uint32_t frame_count, DrawCommand& out, std::string* why) {
    std::vector<std::string> tokens;
    if(!tokenize(line, tokens, why)) return false;
    if(tokens.empty()) return refuse(why, "an empty command");
    out = DrawCommand{};
    out.name = tokens[0];
    const CommandKeys* keys = nullptr;
    for(const CommandKeys& k : commands)
        if(out.name == k.name) keys = &k;
    if(!keys) return refuse(why, "unknown command '" + out.name + "'");
    bool has_span = false, has_font = false;
    for(size_t i = 1; i < tokens.size(); i++) {
        size_t eq = tokens[i].find('=');
        if(eq == std::string::npos) return refuse(why, "'" + tokens[i] + "' is not key=value");
        if(!parse_key(out, *keys, tokens[i].substr(0, eq), tokens[i].substr(eq + 1), has_span, has_font, why))
            return false;
    }
    if(frame_count == 0) return refuse(why, "no frames");
    if(!has_span) out.first = 0, out.last = frame_count - 1;
    if(out.first > out.last || out.last >= frame_count) return refuse(why, "the span lies outside the frames");
    return check_keys(out, *keys, has_font, why);
}

int32_t draw_text_width(const DrawCommand& c) {
    const lv_font_t* font = static_cast<const lv_font_t*>(c.font);
    bool valid = false;
    std::vector<uint32_t> cps = code_points(c.text, valid);
    int32_t width = 0;
    for(size_t i = 0; i < cps.size(); i++)
        width += lv_font_get_glyph_width(font, cps[i], i + 1 < cps.size() ? cps[i + 1] : 0);
    return width;
}

void draw_apply(const DrawCommand& c, uint32_t frame, Picture& p) {
    if(frame < c.first || frame > c.last) return;
    double t = progress(c, frame);
    if(c.name == "fill") {
        std::fill(p.px.begin(), p.px.end(), color(c, "color", t));
    } else if(c.name == "rect") {
        draw_rect(c, t, p);
    } else if(c.name == "ramp") {
        draw_ramp(c, t, p);
    } else if(c.name == "oval") {
        draw_oval(c, t, p);
    } else if(c.name == "text") {
        draw_text(c, t, p);
    }
}
