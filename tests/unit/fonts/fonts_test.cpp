// The firmware's fonts as the graphics layer sees them: metrics, character sets, glyph placement
// inside the line box, kerning and the fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvgl_fonts.h"

namespace {

// Checks the compiled fonts against a table of expected properties and a few hand-written
// pictures. The parameterised tests take an index into specs() and check one font's metrics,
// format and character coverage through LVGL's lookup functions. Separate tests render single
// glyphs into text rows and check kerning, fallback and the default font. A font's range includes
// both its first and last character, and the table is the one place where a font's expected values
// are kept, so a changed font needs its row changed as well.
struct Range {
    uint32_t first, last;
};

struct FontSpec {
    const char* name;
    const lv_font_t* font;
    int line_height;
    // Rows of the line box below the base line. A negative value puts the base line under the box:
    // -2 means it lies two rows below the bottom edge.
    int base_line;
    std::vector<Range> chars;
    const lv_font_t* fallback;
};

constexpr uint32_t infinity = 0x221E, play = 0x25B6, right = 0x25B9, left = 0x25C3;

const std::vector<FontSpec>& specs() {
    static const std::vector<FontSpec> table = {
        {"tiny_6", &lv_font_tiny_6, 5, 1, {{0x20, 0x7F}}, nullptr},
        {"tiny5_8", &lv_font_tiny5_8, 7, 1, {{0x20, 0x7E}, {infinity, infinity}, {play, play}, {right, right}, {left, left}}, nullptr},
        {"cubic_12", &lv_font_cubic_12, 13, 4, {{0x20, 0x7E}, {infinity, infinity}}, &lv_font_tiny5_8},
        {"ark_regular_10", &lv_font_ark_regular_10, 10, 2, {{0x20, 0x7E}, {play, play}, {right, right}, {left, left}}, nullptr},
        {"ark_regular_20", &lv_font_ark_regular_20, 20, 4, {{0x20, 0x7E}, {play, play}, {right, right}, {left, left}}, nullptr},
        {"ark_numerals_regular_10", &lv_font_ark_numerals_regular_10, 7, 0, {{'0', ':'}, {'h', 'h'}, {'m', 'm'}}, nullptr},
        {"ark_numerals_condensed_10", &lv_font_ark_numerals_condensed_10, 7, 0, {{'0', ':'}}, nullptr},
        {"ark_numerals_small_10", &lv_font_ark_numerals_small_10, 5, -2, {{'0', ':'}}, nullptr},
        {"somybmp_7", &lv_font_somybmp_7, 5, -1, {{'/', ':'}}, nullptr},
    };
    return table;
}

bool listed(const FontSpec& s, uint32_t c) {
    for(const Range& r : s.chars)
        if(c >= r.first && c <= r.last) return true;
    return false;
}

class Fonts : public testing::TestWithParam<size_t> {};

TEST_P(Fonts, MetricsAndFormat) {
    const FontSpec& s = specs()[GetParam()];
    EXPECT_EQ(lv_font_get_line_height(s.font), s.line_height);
    EXPECT_EQ(s.font->base_line, s.base_line);
    EXPECT_EQ(s.font->fallback, s.fallback);
    auto* dsc = static_cast<const lv_font_fmt_txt_dsc_t*>(s.font->dsc);
    EXPECT_EQ(dsc->bpp, 1);
    EXPECT_EQ(dsc->bitmap_format, LV_FONT_FMT_TXT_PLAIN);
    EXPECT_EQ(dsc->kern_classes, 0);
    // Only the two tiny map types are accepted: in them a glyph's index follows from its position
    // in the range or in the character list, without a separate table of glyph indices.
    for(uint16_t i = 0; i < dsc->cmap_num; i++) {
        lv_font_fmt_txt_cmap_type_t t = dsc->cmaps[i].type;
        EXPECT_TRUE(t == LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY || t == LV_FONT_FMT_TXT_CMAP_SPARSE_TINY) << i;
    }
}

// Every listed character is the font's own, inside the line box, and has a bitmap; characters
// around the set are absent.
TEST_P(Fonts, CharacterSetInsideTheLineBox) {
    const FontSpec& s = specs()[GetParam()];
    int count = 0;
    for(const Range& r : s.chars) {
        for(uint32_t c = r.first; c <= r.last; c++, count++) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(s.font, &g, c, 0)) << std::hex << c;
            // The lookup also searches the fallback, so success alone does not prove that this
            // font has the character.
            EXPECT_EQ(g.resolved_font, s.font) << std::hex << c;
            EXPECT_GT(g.adv_w, 0) << std::hex << c;
            // Blank glyphs such as the space have an advance but no pixels, so there is no box or
            // bitmap to check.
            if(g.box_w == 0) continue;
            EXPECT_GE(g.ofs_y, -s.base_line) << std::hex << c;
            EXPECT_LE(g.ofs_y + g.box_h, s.line_height - s.base_line) << std::hex << c;
            EXPECT_GE(g.ofs_x, 0) << std::hex << c;
            EXPECT_NE(s.font->get_glyph_bitmap(&g, nullptr), nullptr) << std::hex << c;
        }
        for(uint32_t c : {r.first - 1, r.last + 1}) {
            // The character next to one range may belong to another range of the same font.
            if(listed(s, c)) continue;
            lv_font_glyph_dsc_t g;
            // Asks this font's own tables directly, so a fallback cannot supply the character.
            EXPECT_FALSE(lv_font_get_glyph_dsc_fmt_txt(s.font, &g, c, 0)) << std::hex << c;
        }
    }
    EXPECT_GT(count, 0);
}

// The end is exclusive: indices 0 to 8 match the nine rows of specs(). A row added there is not
// covered until this bound grows, and a bound past the table would index outside the vector.
INSTANTIATE_TEST_SUITE_P(All, Fonts, testing::Range<size_t>(0, 9),
                         [](const testing::TestParamInfo<size_t>& i) { return std::string(specs()[i.param].name); });

// A glyph drawn into its line box (line-height rows, advance columns), as the label draws it.
std::vector<std::string> draw(const lv_font_t* font, uint32_t c) {
    lv_font_glyph_dsc_t g;
    if(!lv_font_get_glyph_dsc(font, &g, c, 0)) return {};
    std::vector<std::string> rows((size_t)font->line_height, std::string(g.adv_w, '.'));
    auto* bits = static_cast<const uint8_t*>(g.resolved_font->get_glyph_bitmap(&g, nullptr));
    // Converts the upward offset from the base line into a row counted down from the top. For the
    // '4' of ark_numerals_small_10, five rows high with ofs_y 2, this is 5 - (-2) - 5 - 2 = 0.
    int top = font->line_height - font->base_line - g.box_h - g.ofs_y;
    for(int y = 0; y < g.box_h; y++)
        for(int x = 0; x < g.box_w; x++) {
            // Pixels are one continuous run of bits, highest bit first, with no padding between
            // rows. In a box 3 wide, x 1 of row 2 is bit 7, the lowest bit of byte 0.
            int bit = y * g.box_w + x;
            // at() throws when a pixel falls outside the line box or the advance, so a misplaced
            // glyph fails the test instead of writing out of bounds.
            if((bits[bit / 8] >> (7 - bit % 8)) & 1) rows.at((size_t)(top + y)).at((size_t)(g.ofs_x + x)) = '#';
        }
    return rows;
}

TEST(FontGlyphs, DrawnWhereTheirSourcesPutThem) {
    struct Case {
        const lv_font_t* font;
        uint32_t c;
        std::vector<std::string> rows;
    };
    // The pictures include the empty rows and the spacing column at the right, so a wrong offset
    // or advance shows up as well as a wrong shape.
    const Case cases[] = {
        // Hand-drawn, with a descender row.
        {&lv_font_tiny_6, 'g', {"....", ".##.", "#.#.", ".##.", "##.."}},
        // Hand-drawn under a base line two rows below the box.
        {&lv_font_ark_numerals_small_10, '4', {"#.#.", "#.#.", "###.", "..#.", "..#."}},
        // From a bitmap strike raised one row.
        {&lv_font_somybmp_7, '/', {"..#.", "..#.", ".#..", "#...", "#..."}},
        // From a bitmap strike as it is.
        {&lv_font_tiny5_8, 'H', {"#..#.", "#..#.", "####.", "#..#.", "#..#.", "#..#.", "....."}},
    };
    for(const Case& k : cases) EXPECT_EQ(draw(k.font, k.c), k.rows) << (char)k.c;
}

TEST(FontKerning, CubicClosesUpListedPairsOnly) {
    const lv_font_t* f = &lv_font_cubic_12;
    // A next character of 0 forms no pair, which gives the plain advance to compare with. Order
    // matters: 'T' before '.' closes up by one pixel, '.' before 'T' does not.
    uint16_t t_alone = lv_font_get_glyph_width(f, 'T', 0);
    EXPECT_EQ(lv_font_get_glyph_width(f, 'T', '.'), t_alone - 1);
    EXPECT_EQ(lv_font_get_glyph_width(f, 'L', 'T'), lv_font_get_glyph_width(f, 'L', 0) - 1);
    EXPECT_EQ(lv_font_get_glyph_width(f, 'T', 'a'), t_alone);
    EXPECT_EQ(lv_font_get_glyph_width(f, '.', 'T'), lv_font_get_glyph_width(f, '.', 0));
    // The other fonts carry no kerning.
    for(const FontSpec& s : specs()) {
        if(s.font == f) continue;
        EXPECT_EQ(static_cast<const lv_font_fmt_txt_dsc_t*>(s.font->dsc)->kern_dsc, nullptr) << s.name;
    }
}

TEST(FontFallback, CubicTakesTrianglesFromTiny5) {
    for(uint32_t c : {play, right, left}) {
        lv_font_glyph_dsc_t g;
        ASSERT_TRUE(lv_font_get_glyph_dsc(&lv_font_cubic_12, &g, c, 0));
        EXPECT_EQ(g.resolved_font, &lv_font_tiny5_8);
    }
    lv_font_glyph_dsc_t g;
    // U+00E9 is in neither cubic_12 nor tiny5_8, so the search runs through the fallback and still
    // fails.
    EXPECT_FALSE(lv_font_get_glyph_dsc(&lv_font_cubic_12, &g, 0xE9, 0));
}

TEST(FontDefault, IsTiny5) {
    // Compares addresses: the default has to be this very font object, not another with equal
    // metrics.
    EXPECT_EQ(lv_font_get_default(), &lv_font_tiny5_8);
}

}  // namespace
