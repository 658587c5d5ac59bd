// Pixel arithmetic of blending and opacity, text layout and glyph placement, bars.
#include "lvgl_test.h"

using lvtest::Display;

namespace {

class Draw : public lvtest::Lvgl {
protected:
    Display d{64, 32, LV_COLOR_FORMAT_L8};
    // blend_1x1 draws into a layer of its own without going through a refresh, so the display is
    // named as the refreshing one by hand.
    void SetUp() override { lv_refr_set_disp_refreshing(d.disp); }
    void TearDown() override {
        lv_obj_clean(d.screen());
        Lvgl::TearDown();
    }
};

// Colours are compared as a whole in red, green, blue order, while RGB888 pixels are stored blue
// first.
struct Px3 {
    uint8_t r, g, b;
    bool operator==(const Px3& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Draws one rectangle over a single pixel of the given format and returns the result.
std::vector<uint8_t> blend_1x1(lv_color_format_t cf, std::vector<uint8_t> dst, lv_color_t c, lv_opa_t opa,
                               lv_blend_mode_t mode) {
    // The draw buffer uses dst's own memory. As dst was passed by value, the caller's bytes stay
    // unchanged and the result is simply the copy after drawing.
    lv_draw_buf_t buf;
    lv_draw_buf_init(&buf, 1, 1, cf, 0, dst.data(), uint32_t(dst.size()));
    lv_layer_t layer{};
    layer.draw_buf = &buf;
    layer.color_format = cf;
    // Coordinates are inclusive, so an area of four zeros is exactly one pixel.
    layer.buf_area = {0, 0, 0, 0};
    layer._clip_area = layer.buf_area;
    layer._blend_mode = mode;
    lv_draw_rect_dsc_t r;
    lv_draw_rect_dsc_init(&r);
    r.bg_color = c;
    r.bg_opa = opa;
    lv_area_t a{0, 0, 0, 0};
    lv_draw_rect(&layer, &r, &a);
    // Drawing runs on another thread, so dst must not be read or returned before the layer's tasks
    // are finished.
    lv_draw_layer_wait(&layer);
    return dst;
}

TEST_F(Draw, BlendModesAndOpacityOnOnePixel) {
    struct Case {
        lv_color_format_t cf;
        std::vector<uint8_t> dst;  // bytes as stored: B, G, R for RGB888
        lv_color_t src;
        lv_opa_t opa;
        lv_blend_mode_t mode;
        std::vector<uint8_t> expect;
    };
    const lv_color_t c102030 = lv_color_make(10, 20, 30);
    // Results round down. At opacity 128 the blue byte is (30*128 + 50*127) / 256 = 39. At opacity
    // 1 the same sum would give 49, so the unchanged 50 shows that nearly transparent drawing is
    // skipped. Additive sums stop at 255, as 50 + 250 does. Multiply divides by 256, so 100 * 255
    // gives 99 and not 100; at half opacity that product is then mixed with the old byte, 0 and 50
    // giving 24. On L8 a colour is first turned into its luminance, 76 for pure red.
    const Case cases[] = {
        {LV_COLOR_FORMAT_RGB888, {50, 100, 200}, c102030, 255, LV_BLEND_MODE_NORMAL, {30, 20, 10}},
        {LV_COLOR_FORMAT_RGB888, {50, 100, 200}, c102030, 128, LV_BLEND_MODE_NORMAL, {39, 59, 104}},
        {LV_COLOR_FORMAT_RGB888, {50, 100, 200}, c102030, 1, LV_BLEND_MODE_NORMAL, {50, 100, 200}},
        {LV_COLOR_FORMAT_RGB888, {50, 100, 200}, c102030, 255, LV_BLEND_MODE_ADDITIVE, {80, 120, 210}},
        {LV_COLOR_FORMAT_RGB888, {50, 100, 200}, lv_color_make(100, 200, 250), 255, LV_BLEND_MODE_ADDITIVE, {255, 255, 255}},
        {LV_COLOR_FORMAT_RGB888, {50, 100, 200}, lv_color_make(128, 255, 0), 255, LV_BLEND_MODE_MULTIPLY, {0, 99, 100}},
        {LV_COLOR_FORMAT_RGB888, {50, 100, 200}, lv_color_make(128, 255, 0), 128, LV_BLEND_MODE_MULTIPLY, {24, 99, 149}},
        {LV_COLOR_FORMAT_L8, {100}, lv_color_white(), 255, LV_BLEND_MODE_NORMAL, {255}},
        {LV_COLOR_FORMAT_L8, {100}, lv_color_black(), 128, LV_BLEND_MODE_NORMAL, {49}},
        {LV_COLOR_FORMAT_L8, {100}, lv_color_make(100, 100, 100), 255, LV_BLEND_MODE_ADDITIVE, {200}},
        {LV_COLOR_FORMAT_L8, {100}, lv_color_make(128, 128, 128), 255, LV_BLEND_MODE_MULTIPLY, {50}},
        {LV_COLOR_FORMAT_L8, {100}, lv_color_make(255, 0, 0), 255, LV_BLEND_MODE_NORMAL, {76}},
    };
    int i = 0;
    for(const Case& c : cases) {
        EXPECT_EQ(blend_1x1(c.cf, c.dst, c.src, c.opa, c.mode), c.expect) << "case " << i;
        i++;
    }
}

TEST_F(Draw, ObjectOpacityScalesItsOwnAndItsChildren) {
    lv_obj_t* o = lv_obj_create(d.screen());
    lv_obj_set_style_opa(o, 128, 0);
    lv_obj_t* c = lv_obj_create(o);
    lv_obj_set_style_opa(c, 128, 0);
    // Opacities multiply down the tree and divide by 256, rounding down at each step: 255*128/256
    // = 127 for the parent, then 127*128/256 = 63 for the child.
    EXPECT_EQ(lv_obj_get_style_opa_recursive(o, 0), 127);
    EXPECT_EQ(lv_obj_get_style_opa_recursive(c, 0), 63);
    lv_draw_rect_dsc_t r;
    lv_obj_set_style_bg_opa(c, 255, 0);
    lv_obj_init_draw_rect_dsc(c, LV_PART_MAIN, &r);
    // The child's full background opacity is scaled once more by the inherited 63: 255*63/256 =
    // 62.
    EXPECT_EQ(r.bg_opa, 62);
    EXPECT_EQ(lv_color_to_u32(lv_color_mix(lv_color_white(), lv_color_black(), 128)), 0xFF808080u);
    // The level sets how much black is mixed in: 255 leaves only black, and 0 keeps the colour as
    // it was.
    EXPECT_EQ(lv_color_to_u32(lv_color_darken(lv_color_hex(0xFF8040), 255)), 0xFF000000u);
    EXPECT_EQ(lv_color_to_u32(lv_color_darken(lv_color_hex(0xFF8040), 0)), 0xFFFF8040u);
}

TEST_F(Draw, ImageSourcesWithRecolourAndOpacity) {
    struct Case {
        lv_color_format_t cf;
        uint16_t flags;
        std::vector<uint8_t> data;
        lv_opa_t recolor_opa, opa;
        uint8_t expect;  // L8 result over black
    };
    // Pixel bytes are stored blue, green, red, then alpha, so {0, 0, 255} is pure red and reads 76
    // as luminance. The two ARGB cases describe the same half-transparent white, with plain and
    // with premultiplied colour bytes, and must therefore give the same 127.
    const Case cases[] = {
        {LV_COLOR_FORMAT_L8, 0, {200}, 0, 255, 200},
        {LV_COLOR_FORMAT_RGB888, 0, {0, 0, 255}, 0, 255, 76},
        {LV_COLOR_FORMAT_ARGB8888, 0, {255, 255, 255, 128}, 0, 255, 127},
        {LV_COLOR_FORMAT_ARGB8888, LV_IMAGE_FLAGS_PREMULTIPLIED, {128, 128, 128, 128}, 0, 255, 127},
        {LV_COLOR_FORMAT_I1, 0, {0, 0, 0, 0, 255, 255, 255, 255, 0x80}, 0, 255, 255},  // palette, then bit 1
        {LV_COLOR_FORMAT_I1, 0, {0, 0, 0, 0, 255, 255, 255, 255, 0x00}, 0, 255, 0},    // entry 0 is transparent
        {LV_COLOR_FORMAT_L8, 0, {200}, 255, 255, 0},                                  // recoloured to black
        {LV_COLOR_FORMAT_L8, 0, {200}, 0, 128, 99},
    };
    for(const Case& c : cases) {
        // The image object keeps a pointer to this descriptor, which points on into the case's
        // bytes. The object is deleted before the end of the loop pass, while both are still
        // alive.
        lv_image_dsc_t img{};
        img.header.magic = LV_IMAGE_HEADER_MAGIC;
        img.header.cf = c.cf;
        img.header.flags = c.flags;
        img.header.w = 1;
        img.header.h = 1;
        img.header.stride = lv_draw_buf_width_to_stride(1, c.cf);
        img.data = c.data.data();
        img.data_size = uint32_t(c.data.size());
        lv_obj_t* o = lv_image_create(d.screen());
        lv_image_set_src(o, &img);
        lv_obj_set_style_image_recolor_opa(o, c.recolor_opa, 0);
        lv_obj_set_style_image_opa(o, c.opa, 0);
        d.refresh();
        EXPECT_EQ(*d.px(0, 0), c.expect) << "format " << c.cf;
        lv_obj_delete(o);
        d.refresh();
    }
}

TEST_F(Draw, ImageScaleAroundPivot) {
    const uint8_t px[4] = {10, 20, 30, 40};
    lv_image_dsc_t img{};
    // After the flags come width, height and stride, the bytes in one row. L8 takes one byte a
    // pixel, so here the stride equals the width.
    img.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_L8, 0, 2, 2, 2, 0};
    img.data = px;
    img.data_size = 4;
    lv_obj_t* o = lv_image_create(d.screen());
    lv_image_set_src(o, &img);
    // With the pivot in the top-left corner that pixel stays in place, and the picture grows only
    // to the right and downwards.
    lv_image_set_pivot(o, 0, 0);
    // A scale of 256 is the natural size, so 512 doubles the width and 768 triples the height: 2x2
    // becomes 4x6.
    lv_image_set_scale_x(o, 512);
    lv_image_set_scale_y(o, 768);
    lv_obj_update_layout(o);
    // The object keeps the source's size; the scaled picture is drawn beyond it.
    EXPECT_EQ(lv_obj_get_width(o), 2);
    EXPECT_EQ(lv_obj_get_height(o), 2);
    d.refresh();
    // Screen pixel (x, y) shows source pixel (x/2, y/3), without smoothing. For example, (3, 4)
    // takes source (1, 1), which is 40.
    const uint8_t expect[6][4] = {{10, 10, 20, 20}, {10, 10, 20, 20}, {10, 10, 20, 20},
                                  {30, 30, 40, 40}, {30, 30, 40, 40}, {30, 30, 40, 40}};
    for(int y = 0; y < 6; y++)
        for(int x = 0; x < 4; x++) EXPECT_EQ(*d.px(x, y), expect[y][x]) << x << "," << y;
}

TEST_F(Draw, ImageInnerAlignPlacesTheImageInALargerObject) {
    const uint8_t px[4] = {200, 200, 200, 200};
    lv_image_dsc_t img{};
    img.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_L8, 0, 2, 2, 2, 0};
    img.data = px;
    img.data_size = 4;
    struct Case {
        lv_image_align_t align;
        int32_t x, y;  // the image's top-left pixel in the 6x4 object
    };
    // The free space is 6 - 2 = 4 columns and 4 - 2 = 2 rows. Middle alignments take half of it,
    // giving x 2 or y 1, while right and bottom take the whole, giving x 4 or y 2. The default
    // comes out the same as the centre.
    const Case cases[] = {
        {LV_IMAGE_ALIGN_DEFAULT, 2, 1},     {LV_IMAGE_ALIGN_TOP_LEFT, 0, 0},    {LV_IMAGE_ALIGN_TOP_MID, 2, 0},
        {LV_IMAGE_ALIGN_TOP_RIGHT, 4, 0},   {LV_IMAGE_ALIGN_BOTTOM_LEFT, 0, 2}, {LV_IMAGE_ALIGN_BOTTOM_MID, 2, 2},
        {LV_IMAGE_ALIGN_BOTTOM_RIGHT, 4, 2}, {LV_IMAGE_ALIGN_LEFT_MID, 0, 1},   {LV_IMAGE_ALIGN_RIGHT_MID, 4, 1},
        {LV_IMAGE_ALIGN_CENTER, 2, 1},
    };
    for(const Case& c : cases) {
        lv_obj_t* o = lv_image_create(d.screen());
        lv_image_set_src(o, &img);
        lv_obj_set_size(o, 6, 4);
        lv_image_set_inner_align(o, c.align);
        d.refresh();
        for(int y = 0; y < 4; y++)
            for(int x = 0; x < 6; x++) {
                // Pixels of the object outside the image must stay black, so a picture that is
                // tiled or stretched fails as well as one that is misplaced.
                const bool inside = x >= c.x && x < c.x + 2 && y >= c.y && y < c.y + 2;
                EXPECT_EQ(*d.px(x, y), inside ? 200 : 0) << c.align << " at " << x << "," << y;
            }
        lv_obj_delete(o);
    }
}

TEST_F(Draw, LabelWrapAndClipWidths) {
    struct Case {
        const char* text;
        lv_label_long_mode_t mode;
        int32_t width, max_width;  // width LV_SIZE_CONTENT uses max_width
        int32_t expect_w, expect_h;
    };
    // A character advances 6 pixels and a line is 8 high. In 24 pixels "AB CD" (30) does not fit,
    // so three words take three lines, 24 high. A word too long for its line is broken inside:
    // five letters, then three. With content width the label shrinks to its longest line, 12 for
    // "AB" under a maximum of 20. A trailing newline opens a second line, and empty text still has
    // the height of one.
    const Case cases[] = {
        {"AB CD EF", LV_LABEL_LONG_WRAP, 24, 0, 24, 24},
        {"ABCDEFGH", LV_LABEL_LONG_WRAP, 30, 0, 30, 16},
        {"AB CD", LV_LABEL_LONG_WRAP, LV_SIZE_CONTENT, 20, 12, 16},
        {"AB CD", LV_LABEL_LONG_WRAP, LV_SIZE_CONTENT, LV_COORD_MAX, 30, 8},
        {"AB\n", LV_LABEL_LONG_WRAP, LV_SIZE_CONTENT, LV_COORD_MAX, 12, 16},
        {"", LV_LABEL_LONG_WRAP, LV_SIZE_CONTENT, LV_COORD_MAX, 0, 8},
        // Clipping and scrolling keep each line whole.
        {"ABCDEFGH", LV_LABEL_LONG_CLIP, 30, 0, 30, 8},
        {"AB CD EF", LV_LABEL_LONG_SCROLL_CIRCULAR, LV_SIZE_CONTENT, 24, 24, 8},
    };
    for(const Case& c : cases) {
        lv_obj_t* l = lv_label_create(d.screen());
        lv_label_set_long_mode(l, c.mode);
        lv_label_set_text(l, c.text);
        lv_obj_set_width(l, c.width);
        // Cases with a fixed width carry a max_width of 0, which as a real limit would squeeze the
        // label to nothing.
        if(c.width == LV_SIZE_CONTENT) lv_obj_set_style_max_width(l, c.max_width, 0);
        // Sizes are worked out lazily, so the layout has to run before width and height are read.
        lv_obj_update_layout(l);
        EXPECT_EQ(lv_obj_get_width(l), c.expect_w) << c.text;
        EXPECT_EQ(lv_obj_get_height(l), c.expect_h) << c.text;
        lv_obj_delete(l);
    }
    // A clipped label of one line's height shows only its first line.
    lv_obj_t* l = lv_label_create(d.screen());
    lv_label_set_long_mode(l, LV_LABEL_LONG_CLIP);
    lv_label_set_text(l, "ABCDEFGH");
    lv_obj_set_size(l, 30, 8);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    d.refresh();
    int lit_inside = 0, lit_below = 0;
    // Rows 8 to 15 are where a wrapped second line would land, so a lit pixel there means the text
    // was not kept on one line.
    for(int y = 0; y < 16; y++)
        for(int x = 0; x < 30; x++) (y < 8 ? lit_inside : lit_below) += *d.px(x, y) != 0;
    EXPECT_GT(lit_inside, 0);
    EXPECT_EQ(lit_below, 0);
}

TEST_F(Draw, ScrollingLabelsRollAfterTheirPauseAndOnlyWhenTooWide) {
    // The style keeps only a pointer to this template, so it must outlive the labels. It supplies
    // the waits before the first roll and between rounds.
    static lv_anim_t pause;
    lv_anim_init(&pause);
    lv_anim_set_delay(&pause, 500);
    lv_anim_set_repeat_delay(&pause, 500);
    struct Case {
        lv_label_long_mode_t mode;
        const char* text;
        int32_t after_pause, later;  // offsets 0.5 s into the pause's end, and once round
    };
    // "ABCDEFGH" is 48 pixels in a 30-pixel label; three 6-pixel spaces part its rounds, so a
    // round is 66 pixels (3.3 s), and its end shows what its start showed.
    const Case cases[] = {
        {LV_LABEL_LONG_SCROLL_CIRCULAR, "ABCDEFGH", -10, -66},
        {LV_LABEL_LONG_SCROLL, "ABCDEFGH", -10, -18},
        {LV_LABEL_LONG_SCROLL_CIRCULAR, "ABC", 0, 0},
        {LV_LABEL_LONG_CLIP, "ABCDEFGH", 0, 0},
    };
    // The label's 30 pixels hide 48 - 30 = 18 of the long text, which is as far as the
    // back-and-forth mode goes. "ABC" is 18 wide and fits, so it must stay still even in a
    // scrolling mode.
    for(const Case& c : cases) {
        lv_obj_t* l = lv_label_create(d.screen());
        lv_label_set_long_mode(l, c.mode);
        lv_obj_set_style_anim(l, &pause, 0);
        lv_obj_set_style_anim_duration(l, 20, 0);  // pixels a second
        lv_label_set_text(l, c.text);
        lv_obj_set_width(l, 30);
        lv_obj_update_layout(l);
        // Reads the offset from the label's internal struct, which begins with its lv_obj_t, so
        // the same pointer serves for both.
        auto* label = reinterpret_cast<lv_label_t*>(l);
        lvtest::advance(500);
        EXPECT_EQ(label->offset.x, 0) << c.text << " " << c.mode;
        lvtest::advance(500);
        // Half a second at 20 pixels a second is 10 pixels, and the text moves left, hence the
        // minus sign.
        EXPECT_EQ(label->offset.x, c.after_pause) << c.text << " " << c.mode;
        // Back and forth: 18 pixels in 0.9 s to the end; circular: into the pause after a round.
        lvtest::advance(c.mode == LV_LABEL_LONG_SCROLL ? 400 : 3050);
        // The circular case is now at 4050 ms. Its round ended at 500 + 3300 = 3800 ms and the
        // next starts at 4300 ms, so the offset rests at -66. The back-and-forth case is at 1400
        // ms, just at its far end, where one pixel of tolerance absorbs the rounding.
        EXPECT_NEAR(label->offset.x, c.later, 1) << c.text << " " << c.mode;
        lv_obj_delete(l);
    }
}

// Reports no glyph for whatever character is asked, which forces a font using it to turn to its
// fallback.
bool no_glyphs(const lv_font_t*, lv_font_glyph_dsc_t*, uint32_t, uint32_t) { return false; }

TEST_F(Draw, GlyphsSitOnTheBaseLineWithKerningAndFallback) {
    auto lit = [&](int x, int y) { return *d.px(x, y) == 255; };
    // A copy with the same metrics but no glyphs of its own. Text drawn through the fallback must
    // light the same pixels as the font itself.
    lv_font_t empty = lv_font_test_8;
    empty.get_glyph_dsc = no_glyphs;
    empty.fallback = &lv_font_test_8;
    const lv_font_t* fonts[] = {&lv_font_test_8, &empty};
    for(const lv_font_t* f : fonts) {
        lv_obj_t* l = lv_label_create(d.screen());
        lv_obj_set_style_text_font(l, f, 0);
        lv_obj_set_style_text_color(l, lv_color_white(), 0);
        lv_obj_set_pos(l, 10, 20);
        lv_label_set_text(l, "A,");
        lv_obj_t* k = lv_label_create(d.screen());
        lv_obj_set_style_text_color(k, lv_color_white(), 0);
        lv_obj_set_pos(k, 30, 0);
        lv_label_set_text(k, "AV");
        d.refresh();
        // 'A' is 5x7 on the base line: top row ".###." at y 20.
        EXPECT_FALSE(lit(10, 20));
        // The top row's dots and hashes map to columns 10 to 14, so 11 is lit while 10 lights up
        // only from the next row.
        EXPECT_TRUE(lit(11, 20));
        EXPECT_TRUE(lit(10, 21));
        // ',' has offsets (1, -1): it hangs one row below the base line (rows 25..27).
        EXPECT_TRUE(lit(18, 25));
        // The comma's cell starts at 10 + 6 = 16 and its offset moves the glyph to column 17. It
        // leans: the top row lights column 18 and the bottom row column 17.
        EXPECT_TRUE(lit(17, 27));
        EXPECT_FALSE(lit(17, 25));
        // "AV" is kerned by one pixel: V starts at 30 + 6 - 1.
        EXPECT_TRUE(lit(35, 0));
        // V is 5 pixels wide and so spans columns 35 to 39. Without kerning it would span 36 to
        // 40, and the checks on 35 and 40 would both fail.
        EXPECT_TRUE(lit(39, 0));
        EXPECT_FALSE(lit(40, 0));
        lv_obj_clean(d.screen());
        d.refresh();
    }
}

TEST_F(Draw, RecolourAndBarWithGradient) {
    Display rgb(40, 8, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* l = lv_label_create(rgb.screen());
    lv_label_set_recolor(l, true);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    // "#FF0000 " switches to red and the next single # switches back. Neither takes up width,
    // while a doubled # prints one.
    lv_label_set_text(l, "A#FF0000 I# ##");
    lv_obj_update_layout(l);
    EXPECT_EQ(lv_obj_get_width(l), 6 * 4);  // "A", "I", " " and "#"
    rgb.refresh();
    const uint8_t* a = rgb.px(1, 0);
    // The red "I" starts at column 6, after the 6 pixels of "A", and column 8 lies on its stem.
    const uint8_t* i = rgb.px(8, 0);
    EXPECT_EQ((Px3{a[2], a[1], a[0]}), (Px3{255, 255, 255}));
    EXPECT_EQ((Px3{i[2], i[1], i[0]}), (Px3{255, 0, 0}));
    lv_obj_delete(l);

    lv_obj_t* bar = lv_bar_create(d.screen());
    lv_obj_set_size(bar, 40, 4);
    lv_bar_set_range(bar, 0, 200);
    lv_bar_set_value(bar, 100, LV_ANIM_OFF);
    lv_obj_set_style_bg_opa(bar, 255, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_make(40, 40, 40), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(bar, lv_color_white(), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    d.refresh();
    // Value 100 of 200 fills half of the 40 pixels, columns 0 to 19. The gradient spans the filled
    // part and not the whole bar, so it reaches white at column 19, and column 20 is already
    // empty.
    EXPECT_EQ(*d.px(0, 1), 40);
    EXPECT_EQ(*d.px(19, 1), 255);
    EXPECT_GT(*d.px(10, 1), 40);
    EXPECT_LT(*d.px(10, 1), 255);
    EXPECT_EQ(*d.px(20, 1), 0);
    lv_bar_set_value(bar, 500, LV_ANIM_OFF);
    // Values beyond the range are clamped to its end instead of being stored as given.
    EXPECT_EQ(lv_bar_get_value(bar), 200);
}

TEST_F(Draw, ImageSelfSizeIsTheSourceSize) {
    const uint8_t px[6] = {1, 2, 3, 4, 5, 6};
    lv_image_dsc_t img{};
    img.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_L8, 0, 3, 2, 3, 0};
    img.data = px;
    img.data_size = 6;
    lv_obj_t* o = lv_image_create(d.screen());
    lv_image_set_src(o, &img);
    // Four times the natural size, yet the self size and the width that follows from it stay those
    // of the 3x2 source.
    lv_image_set_scale(o, 1024);
    lv_obj_update_layout(o);
    EXPECT_EQ(lv_obj_get_self_width(o), 3);
    EXPECT_EQ(lv_obj_get_self_height(o), 2);
    EXPECT_EQ(lv_obj_get_width(o), 3);
}

TEST_F(Draw, AMissingGlyphDrawsThePlaceholderBox) {
    lv_obj_t* l = lv_label_create(d.screen());
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    // Three UTF-8 bytes make up one character, so just one box is expected.
    lv_label_set_text(l, "\xE2\x82\xAC");  // not in the font
    lv_obj_set_pos(l, 10, 10);
    lv_obj_update_layout(l);
    // Half the line height wide plus two of advance, the line height high.
    EXPECT_EQ(lv_obj_get_width(l), 6);
    d.refresh();
    // The box's top sits the base line above the line: rows 9..16, columns 10..13.
    for(int y = 8; y <= 17; y++) {
        // The scan goes past the box on each side, so a box that is filled, shifted or too large
        // is caught too.
        for(int x = 9; x <= 15; x++) {
            bool inside = x >= 10 && x <= 13 && y >= 9 && y <= 16;
            bool edge = inside && (x == 10 || x == 13 || y == 9 || y == 16);
            // The object clips what lies above its own top row.
            if(y < 10) edge = false;
            EXPECT_EQ(*d.px(x, y), edge ? 255 : 0) << x << "," << y;
        }
    }
}

// The view is 20x20 around 40x40 of content, so it can scroll both ways. The content is
// transparent, which leaves the white bars as the only lit pixels.
class Scrollbar : public lvtest::Lvgl {
protected:
    Display d{40, 40, LV_COLOR_FORMAT_L8};
    lv_obj_t* view = nullptr;
    void SetUp() override {
        view = lv_obj_create(d.screen());
        lv_obj_set_size(view, 20, 20);
        lv_obj_set_style_width(view, 2, LV_PART_SCROLLBAR);
        lv_obj_set_style_bg_opa(view, LV_OPA_COVER, LV_PART_SCROLLBAR);
        lv_obj_set_style_bg_color(view, lv_color_white(), LV_PART_SCROLLBAR);
        lv_obj_t* content = lv_obj_create(view);
        lv_obj_set_size(content, 40, 40);
        lv_obj_set_style_bg_opa(content, LV_OPA_TRANSP, 0);
    }
    void TearDown() override {
        lv_obj_clean(d.screen());
        d.refresh();
        Lvgl::TearDown();
    }
    // Both probes sit near the start of the view's outer edge, where a bar lies while the view is
    // not scrolled.
    bool right_bar() { return *d.px(19, 2) == 255; }
    bool bottom_bar() { return *d.px(2, 19) == 255; }
};

TEST_F(Scrollbar, OnDrawsBothAxes) {
    lv_obj_set_scrollbar_mode(view, LV_SCROLLBAR_MODE_ON);
    d.refresh();
    EXPECT_TRUE(right_bar());
    EXPECT_TRUE(bottom_bar());
    // The bars leave each other's corner free.
    EXPECT_EQ(*d.px(19, 19), 0);
}

TEST_F(Scrollbar, ActiveDrawsOnlyWhileAScrollRuns) {
    lv_obj_set_scrollbar_mode(view, LV_SCROLLBAR_MODE_ACTIVE);
    d.refresh();
    EXPECT_FALSE(right_bar());
    // A negative y moves the content up, so the scroll position ends at +10. The animation is
    // needed, because the bar shows only while a scroll is under way.
    lv_obj_scroll_by(view, 0, -10, LV_ANIM_ON);
    lvtest::advance(50);
    d.refresh();
    // The bar travels with the scroll, so either of two rows may catch it partway through.
    EXPECT_TRUE(*d.px(19, 10) == 255 || *d.px(19, 5) == 255);
    EXPECT_FALSE(bottom_bar());
    lvtest::advance(1000);
    d.refresh();
    EXPECT_EQ(lv_obj_get_scroll_y(view), 10);
    // The whole column is checked, since after the scroll a leftover bar would no longer be at the
    // row probed by right_bar().
    for(int y = 0; y < 20; y++) EXPECT_EQ(*d.px(19, y), 0) << y;
}

}  // namespace
