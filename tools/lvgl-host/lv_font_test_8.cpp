// Hand-drawn 5x7 test font (line height 8, base line 1) in LVGL's bitmap font format.
// Glyphs: digits, ":", "A".."Z", " ", "!", ",", "-", ".", and U+221E; kerning for "AV" and "LT".
#include "lvgl.h"

namespace {

// 1 bit a pixel, rows packed without padding, each glyph cropped to its box.
const uint8_t glyph_bitmap[] = {
    0x74, 0x67, 0x5c, 0xc5, 0xc0, 0x59, 0x24, 0xb8, 0x74, 0x42, 0x22, 0x23,
    0xe0, 0xf0, 0x42, 0xe0, 0x87, 0xc0, 0x11, 0x95, 0x2f, 0x88, 0x40, 0xfc,
    0x3c, 0x10, 0xc5, 0xc0, 0x74, 0x21, 0xe8, 0xc5, 0xc0, 0xf8, 0x44, 0x44,
    0x21, 0x00, 0x74, 0x62, 0xe8, 0xc5, 0xc0, 0x74, 0x62, 0xf0, 0x85, 0xc0,
    0x88, 0x74, 0x63, 0xf8, 0xc6, 0x20, 0xf4, 0x63, 0xe8, 0xc7, 0xc0, 0x74,
    0x61, 0x08, 0x45, 0xc0, 0xf4, 0x63, 0x18, 0xc7, 0xc0, 0xfc, 0x21, 0xe8,
    0x43, 0xe0, 0xfc, 0x21, 0xe8, 0x42, 0x00, 0x74, 0x61, 0x78, 0xc5, 0xe0,
    0x8c, 0x63, 0xf8, 0xc6, 0x20, 0xe9, 0x24, 0xb8, 0x38, 0x84, 0x21, 0x49,
    0x80, 0x8c, 0xa9, 0x8a, 0x4a, 0x20, 0x84, 0x21, 0x08, 0x43, 0xe0, 0x8e,
    0xeb, 0x58, 0xc6, 0x20, 0x8c, 0x73, 0x59, 0xc6, 0x20, 0x74, 0x63, 0x18,
    0xc5, 0xc0, 0xf4, 0x63, 0xe8, 0x42, 0x00, 0x74, 0x63, 0x1a, 0xc9, 0xa0,
    0xf4, 0x63, 0xea, 0x4a, 0x20, 0x7c, 0x20, 0xe0, 0x87, 0xc0, 0xf9, 0x08,
    0x42, 0x10, 0x80, 0x8c, 0x63, 0x18, 0xc5, 0xc0, 0x8c, 0x63, 0x18, 0xa8,
    0x80, 0x8c, 0x63, 0x5a, 0xd5, 0x40, 0x8c, 0x54, 0x45, 0x46, 0x20, 0x8c,
    0x54, 0x42, 0x10, 0x80, 0xf8, 0x44, 0x44, 0x43, 0xe0, 0xfa, 0x58, 0xf8,
    0x80, 0x55, 0x54,
};

// One entry per glyph id, in the order the cmaps hand ids out, so an entry can't move without
// changing them and the kerning ids. bitmap_index is a byte offset and each glyph starts on a
// fresh byte: '0' takes 5 x 7 = 35 bits, rounded up to 5 bytes, so '1' starts at 5; its 21 bits
// take 3 bytes, so '2' starts at 8. adv_w counts sixteenths of a pixel, so 96 advances 6 pixels.
// ofs_y is measured up from the base line, and the comma's -1 puts its lowest row below it. The
// space has no box, so it shares offset 177 with '!'.
const lv_font_fmt_txt_glyph_dsc_t glyph_dsc[] = {
    {.bitmap_index = 0, .adv_w = 0, .box_w = 0, .box_h = 0, .ofs_x = 0, .ofs_y = 0},  // id 0: none
    {.bitmap_index = 0, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '0'
    {.bitmap_index = 5, .adv_w = 96, .box_w = 3, .box_h = 7, .ofs_x = 1, .ofs_y = 0},  // '1'
    {.bitmap_index = 8, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '2'
    {.bitmap_index = 13, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '3'
    {.bitmap_index = 18, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '4'
    {.bitmap_index = 23, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '5'
    {.bitmap_index = 28, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '6'
    {.bitmap_index = 33, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '7'
    {.bitmap_index = 38, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '8'
    {.bitmap_index = 43, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // '9'
    {.bitmap_index = 48, .adv_w = 96, .box_w = 1, .box_h = 5, .ofs_x = 2, .ofs_y = 1},  // ':'
    {.bitmap_index = 49, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'A'
    {.bitmap_index = 54, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'B'
    {.bitmap_index = 59, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'C'
    {.bitmap_index = 64, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'D'
    {.bitmap_index = 69, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'E'
    {.bitmap_index = 74, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'F'
    {.bitmap_index = 79, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'G'
    {.bitmap_index = 84, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'H'
    {.bitmap_index = 89, .adv_w = 96, .box_w = 3, .box_h = 7, .ofs_x = 1, .ofs_y = 0},  // 'I'
    {.bitmap_index = 92, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'J'
    {.bitmap_index = 97, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'K'
    {.bitmap_index = 102, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'L'
    {.bitmap_index = 107, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'M'
    {.bitmap_index = 112, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'N'
    {.bitmap_index = 117, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'O'
    {.bitmap_index = 122, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'P'
    {.bitmap_index = 127, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'Q'
    {.bitmap_index = 132, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'R'
    {.bitmap_index = 137, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'S'
    {.bitmap_index = 142, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'T'
    {.bitmap_index = 147, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'U'
    {.bitmap_index = 152, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'V'
    {.bitmap_index = 157, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'W'
    {.bitmap_index = 162, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'X'
    {.bitmap_index = 167, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'Y'
    {.bitmap_index = 172, .adv_w = 96, .box_w = 5, .box_h = 7, .ofs_x = 0, .ofs_y = 0},  // 'Z'
    {.bitmap_index = 177, .adv_w = 96, .box_w = 0, .box_h = 0, .ofs_x = 0, .ofs_y = 0},  // ' '
    {.bitmap_index = 177, .adv_w = 96, .box_w = 1, .box_h = 7, .ofs_x = 2, .ofs_y = 0},  // '!'
    {.bitmap_index = 178, .adv_w = 96, .box_w = 2, .box_h = 3, .ofs_x = 1, .ofs_y = -1},  // ','
    {.bitmap_index = 179, .adv_w = 96, .box_w = 5, .box_h = 1, .ofs_x = 0, .ofs_y = 3},  // '-'
    {.bitmap_index = 180, .adv_w = 96, .box_w = 1, .box_h = 1, .ofs_x = 2, .ofs_y = 0},  // '.'
    {.bitmap_index = 181, .adv_w = 96, .box_w = 5, .box_h = 3, .ofs_x = 0, .ofs_y = 2},  // U+221E
};

// Offsets from the third cmap's range_start of 0x20, not code points: 0x000C is 0x2C, the comma,
// and 0x21FE is U+221E. The position in the list gives the glyph id, 38 + 2 = 40 for the comma.
// LVGL searches the list by halves, so it must stay in ascending order.
const uint16_t sparse_list[] = {0x0000, 0x0001, 0x000C, 0x000D, 0x000E, 0x21FE};

// The two dense ranges compute the id directly: '7' is 0x37, so it gets 1 + (0x37 - 0x30) = 8. The
// sparse range runs from 0x20 to U+221E and so also spans the digits and capitals; it stands last
// so that the ranges which really map those are tried first. Its range_length is the last offset
// plus one, 0x21FF, and must grow if a higher character joins the list.
const lv_font_fmt_txt_cmap_t cmaps[] = {
    {.range_start = 0x30, .range_length = 11, .glyph_id_start = 1, .unicode_list = nullptr, .glyph_id_ofs_list = nullptr,
     .list_length = 0, .type = LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},
    {.range_start = 0x41, .range_length = 26, .glyph_id_start = 12, .unicode_list = nullptr, .glyph_id_ofs_list = nullptr,
     .list_length = 0, .type = LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},
    {.range_start = 0x20, .range_length = 0x21FF, .glyph_id_start = 38, .unicode_list = sparse_list,
     .glyph_id_ofs_list = nullptr, .list_length = 6, .type = LV_FONT_FMT_TXT_CMAP_SPARSE_TINY},
};

// Glyph ids: 'A' 12, 'V' 33, 'L' 23, 'T' 31.
const uint8_t kern_pair_glyph_ids[] = {12, 33, 23, 31};
// One value per pair, in sixteenths of a pixel once kern_scale is applied. "AV" moves closer by
// 16, so 'A' advances 96 - 16 = 80, or 5 pixels; "LT" moves by 32, so 'L' advances 4 pixels.
const int8_t kern_pair_values[] = {-16, -32};
// The ids are read two at a time as left and right glyph, so "AV" is kerned and "VA" is not. LVGL
// finds a pair by binary search: pairs must stay sorted by left id, then right id, with each value
// at the same index as its pair. A glyph_ids_size of 0 means the ids are 8 bits wide.
const lv_font_fmt_txt_kern_pair_t kern_pairs = {
    .glyph_ids = kern_pair_glyph_ids, .values = kern_pair_values, .pair_cnt = 2, .glyph_ids_size = 0};

// Joins the tables for LVGL's built-in font reader. kern_scale is a fixed-point factor with four
// fraction bits, so 16 leaves the kerning values as written. kern_classes of 0 makes the reader
// take kern_dsc as a pair list, and bitmap_format of 0 means uncompressed bitmaps. cmap_num must
// follow the length of cmaps, as nothing derives it.
const lv_font_fmt_txt_dsc_t font_dsc = {
    .glyph_bitmap = glyph_bitmap,
    .glyph_dsc = glyph_dsc,
    .cmaps = cmaps,
    .kern_dsc = &kern_pairs,
    .kern_scale = 16,
    .cmap_num = 3,
    .bpp = 1,
    .kern_classes = 0,
    .bitmap_format = 0,
};

}  // namespace

// The 8 rows of a line are 7 above the base line, which a 7-row glyph at ofs_y 0 fills, and 1
// below it, used by the comma and the underline. A const object at namespace scope is private to
// its source file in C++ unless an extern declaration comes first; LV_FONT_CUSTOM_DECLARE in
// lv_conf.h supplies that through lvgl.h. There is no fallback font, so a character outside the
// cmaps has no glyph.
const lv_font_t lv_font_test_8 = {
    .get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt,
    .get_glyph_bitmap = lv_font_get_bitmap_fmt_txt,
    .release_glyph = nullptr,
    .line_height = 8,
    .base_line = 1,
    .subpx = LV_FONT_SUBPX_NONE,
    .kerning = LV_FONT_KERNING_NORMAL,
    .underline_position = -1,
    .underline_thickness = 1,
    .dsc = &font_dsc,
    .fallback = nullptr,
    .user_data = nullptr,
};
