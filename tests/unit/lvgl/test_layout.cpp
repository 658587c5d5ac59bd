// Flex positions, alignment, content and percentage sizes.
#include "lvgl_test.h"

using lvtest::Display;

namespace {

// Fixture with a 100 x 40 container on a larger screen. Tests add children, set styles or flags,
// run the layout and then compare positions relative to the container.
class Layout : public lvtest::Lvgl {
protected:
    Display d{160, 80, LV_COLOR_FORMAT_L8};
    lv_obj_t* cont = nullptr;
    void SetUp() override {
        cont = lv_obj_create(d.screen());
        lv_obj_set_size(cont, 100, 40);
    }
    void TearDown() override {
        lv_obj_clean(d.screen());
        Lvgl::TearDown();
    }
    lv_obj_t* child(int32_t w, int32_t h) {
        lv_obj_t* c = lv_obj_create(cont);
        lv_obj_set_size(c, w, h);
        return c;
    }
    // Object coordinates are absolute on the display, so the container's origin is subtracted.
    // They are brought up to date by the layout pass, so lv_obj_update_layout has to run before
    // these helpers are used.
    int32_t rel_x(lv_obj_t* o) const { return o->coords.x1 - cont->coords.x1; }
    int32_t rel_y(lv_obj_t* o) const { return o->coords.y1 - cont->coords.y1; }
};

TEST_F(Layout, FlexRowMainPlace) {
    struct Case {
        lv_flex_align_t place;
        int32_t x[3];
    };
    // Three children of 10 and two gaps of 2 take 34, leaving 66 free. Evenly divides that by 4,
    // so x starts at 16 and steps by 10 + 2 + 16 = 28. Around gives 22 per child with half before
    // the first: 11, then steps of 34. Between gives 33 per gap, so steps of 45. The padding is
    // added to the shared space, not absorbed by it.
    const Case cases[] = {
        {LV_FLEX_ALIGN_START, {0, 12, 24}},        {LV_FLEX_ALIGN_END, {66, 78, 90}},
        {LV_FLEX_ALIGN_CENTER, {33, 45, 57}},      {LV_FLEX_ALIGN_SPACE_EVENLY, {16, 44, 72}},
        {LV_FLEX_ALIGN_SPACE_AROUND, {11, 45, 79}}, {LV_FLEX_ALIGN_SPACE_BETWEEN, {0, 45, 90}},
    };
    lv_obj_t* c[3] = {child(10, 10), child(10, 10), child(10, 10)};
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(cont, 2, 0);
    for(const Case& k : cases) {
        // The same children are laid out again for each case, so a new alignment must by itself
        // cause the positions to be recomputed.
        lv_obj_set_flex_align(cont, k.place, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_update_layout(cont);
        for(int i = 0; i < 3; i++) {
            EXPECT_EQ(rel_x(c[i]), k.x[i]) << "place " << k.place << " child " << i;
            EXPECT_EQ(rel_y(c[i]), 0);
        }
    }
}

TEST_F(Layout, FlexCrossAndTrackPlace) {
    struct Case {
        lv_flex_align_t cross, track;
        int32_t y[3];
    };
    // The one track is as high as its tallest child, 20. Cross placement moves children within the
    // track: (20 - 10) / 2 = 5. Track placement moves the whole track in the container: (40 - 20)
    // / 2 = 10. With both centred, the small children end up at 15 and the tall one at 10.
    const Case cases[] = {
        {LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, {0, 0, 0}},
        {LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, {5, 0, 5}},
        {LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_START, {10, 0, 10}},
        {LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, {15, 10, 15}},
        {LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, {20, 20, 20}},
    };
    lv_obj_t* c[3] = {child(10, 10), child(10, 20), child(10, 10)};
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    for(const Case& k : cases) {
        lv_obj_set_flex_align(cont, LV_FLEX_ALIGN_START, k.cross, k.track);
        lv_obj_update_layout(cont);
        for(int i = 0; i < 3; i++) EXPECT_EQ(rel_y(c[i]), k.y[i]) << "cross " << k.cross << " track " << k.track;
    }
}

TEST_F(Layout, FlexGrowMarginsReverseAndSkippedChildren) {
    lv_obj_t* a = child(10, 10);
    lv_obj_t* b = child(10, 10);
    // The hidden and the ignored child stand between b and c in child order, so counting either
    // one would add a gap and shift c.
    lv_obj_t* hidden = child(10, 10);
    lv_obj_t* ignored = child(10, 10);
    lv_obj_t* c = child(10, 10);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_add_flag(ignored, LV_OBJ_FLAG_IGNORE_LAYOUT);
    // An ignored child keeps the position it is given, while flex places its siblings.
    lv_obj_set_pos(ignored, 50, 20);
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(cont, 2, 0);
    lv_obj_set_flex_grow(b, 1);
    lv_obj_set_flex_grow(c, 2);
    lv_obj_update_layout(cont);
    // 100 - 10 - 2 gaps of 2 = 86 shared 1:2, the last grower takes the rest.
    EXPECT_EQ(rel_x(a), 0);
    // 10 for a plus a gap of 2. Then b gets 86 / 3 = 28 rounded down, and c starts at 12 + 28 + 2
    // = 42 with the remaining 58, so the row ends exactly at 100.
    EXPECT_EQ(rel_x(b), 12);
    EXPECT_EQ(lv_obj_get_width(b), 28);
    EXPECT_EQ(rel_x(c), 42);
    EXPECT_EQ(lv_obj_get_width(c), 58);
    EXPECT_EQ(rel_x(ignored), 50);
    EXPECT_EQ(rel_y(ignored), 20);

    // Growing replaced the widths of b and c, so both the grow factors and the sizes are set back
    // before margins are tested.
    lv_obj_set_flex_grow(b, 0);
    lv_obj_set_flex_grow(c, 0);
    lv_obj_set_size(b, 10, 10);
    lv_obj_set_size(c, 10, 10);
    // A negative margin pulls b from 12 to 10, and c follows it: 10 + 10 + 2 = 22. The top margin
    // moves b down by 3.
    lv_obj_set_style_margin_left(b, -2, 0);
    lv_obj_set_style_margin_top(b, 3, 0);
    lv_obj_update_layout(cont);
    EXPECT_EQ(rel_x(b), 10);
    EXPECT_EQ(rel_y(b), 3);
    EXPECT_EQ(rel_x(c), 22);

    lv_obj_set_style_margin_left(b, 0, 0);
    lv_obj_set_style_margin_top(b, 0, 0);
    // Reversed, the last child comes first: c at 0, b at 10 + 1 = 11 and a at 22. The two skipped
    // children still take no gap.
    lv_obj_set_flex_flow(cont, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_obj_set_style_pad_row(cont, 1, 0);
    lv_obj_update_layout(cont);
    EXPECT_EQ(rel_y(c), 0);
    EXPECT_EQ(rel_y(b), 11);
    EXPECT_EQ(rel_y(a), 22);
}

TEST_F(Layout, AlignInsideTheParentAndOutside) {
    struct Case {
        lv_align_t align;
        int32_t x, y;
    };
    // The offset of 3, -2 is added after alignment. A 10 x 10 child leaves 90 x 30 free, so the
    // middle is 45 + 3 = 48 across and 15 - 2 = 13 down, and the far edges are 93 and 28.
    const Case cases[] = {
        {LV_ALIGN_DEFAULT, 3, -2},     {LV_ALIGN_TOP_LEFT, 3, -2},     {LV_ALIGN_TOP_MID, 48, -2},
        {LV_ALIGN_TOP_RIGHT, 93, -2},  {LV_ALIGN_BOTTOM_LEFT, 3, 28},  {LV_ALIGN_BOTTOM_MID, 48, 28},
        {LV_ALIGN_BOTTOM_RIGHT, 93, 28}, {LV_ALIGN_LEFT_MID, 3, 13},   {LV_ALIGN_RIGHT_MID, 93, 13},
        {LV_ALIGN_CENTER, 48, 13},
    };
    lv_obj_t* o = child(10, 10);
    for(const Case& k : cases) {
        lv_obj_align(o, k.align, 3, -2);
        lv_obj_update_layout(o);
        EXPECT_EQ(rel_x(o), k.x) << "align " << k.align;
        EXPECT_EQ(rel_y(o), k.y) << "align " << k.align;
    }
    lv_obj_t* base = child(20, 20);
    lv_obj_set_pos(base, 50, 10);
    lv_obj_t* out = child(10, 6);
    // Outside left puts the object's right edge against the base: 50 - 10 - 1 = 39. Vertically the
    // two are centred on each other: 10 + (20 - 6) / 2 = 17.
    lv_obj_align_to(out, base, LV_ALIGN_OUT_LEFT_MID, -1, 0);
    lv_obj_update_layout(out);
    EXPECT_EQ(rel_x(out), 39);
    EXPECT_EQ(rel_y(out), 17);
}

TEST_F(Layout, ContentAndPercentSizes) {
    lv_obj_set_size(cont, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(cont, 3, 0);
    lv_obj_t* a = child(10, 10);
    lv_obj_set_pos(a, 5, 5);
    lv_obj_t* b = child(4, 30);
    lv_obj_set_pos(b, 20, 0);
    lv_obj_update_layout(cont);
    // The size reaches to the farthest child edges plus padding on both sides. b ends farthest
    // right and lowest, at 24 and 30, which gives 24 + 6 = 30 and 30 + 6 = 36.
    EXPECT_EQ(lv_obj_get_width(cont), 30);
    EXPECT_EQ(lv_obj_get_height(cont), 36);

    lv_obj_t* fixed = lv_obj_create(d.screen());
    lv_obj_set_size(fixed, 148, 80);
    lv_obj_t* full = lv_obj_create(fixed);
    // Percentages refer to the parent, which has a fixed size here: the full 148 across and half
    // of 80 down.
    lv_obj_set_size(full, LV_PCT(100), LV_PCT(50));
    lv_obj_t* label = lv_label_create(fixed);
    lv_label_set_text(label, "AB\nAV");
    lv_obj_update_layout(fixed);
    EXPECT_EQ(lv_obj_get_width(full), 148);
    EXPECT_EQ(lv_obj_get_height(full), 40);
    // Two lines of 8; "AV" is kerned by one pixel, so "AB" (12) is the widest.
    EXPECT_EQ(lv_obj_get_width(label), 12);
    EXPECT_EQ(lv_obj_get_height(label), 16);
    // Line space goes between lines and not after the last, so two lines grow by 2 once.
    lv_obj_set_style_text_line_space(label, 2, 0);
    lv_obj_update_layout(fixed);
    EXPECT_EQ(lv_obj_get_height(label), 18);
}

TEST_F(Layout, TranslateMovesAfterLayout) {
    lv_obj_t* o = child(10, 10);
    lv_obj_set_pos(o, 4, 4);
    // Translation is added to the position that layout settled on: 4 - 3 = 1 and 4 + 2 = 6.
    lv_obj_set_style_translate_x(o, -3, 0);
    lv_obj_set_style_translate_y(o, 2, 0);
    lv_obj_update_layout(o);
    EXPECT_EQ(rel_x(o), 1);
    EXPECT_EQ(rel_y(o), 6);
}

// A figure shown again and again keeps its label's one block while it fits, so the heap's
// layout does not follow the figure; a longer text gets a block of its own.
TEST_F(Layout, AFormattedTextThatFitsStaysInTheLabelsBuffer) {
    lv_obj_t* label = lv_label_create(cont);
    lv_label_set_text_fmt(label, "%u", 70u);
    // The address is taken after the first text, and each later figure must leave it unchanged.
    const char* buffer = lv_label_get_text(label);
    // "9" is shorter than "70" and "100" is one character longer, so the block must keep its size
    // for a short text and have room beyond what the first one needed.
    for(unsigned charge : {71u, 9u, 100u}) {
        lv_label_set_text_fmt(label, "%u", charge);
        EXPECT_EQ(lv_label_get_text(label), buffer);
    }
    EXPECT_STREQ(lv_label_get_text(label), "100");
    // This text may move to another block, so the saved pointer is not used from here on and the
    // contents alone are compared.
    lv_label_set_text_fmt(label, "charge %u%%", 100u);
    EXPECT_STREQ(lv_label_get_text(label), "charge 100%");
}

}  // namespace
