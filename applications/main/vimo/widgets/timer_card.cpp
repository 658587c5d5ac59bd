/*
 * Stacks a header row, a scaled live picture of the front display and a footer row with the time
 * in one column. LVGL builds the card through timer_card_class: the constructor opens the gui
 * record, creates the three parts in that order and hooks the front display's refresh event, and
 * the destructor takes back the hook and the record. The picture is an image descriptor that
 * points straight at the front frame buffer, so a redraw is enough to bring it up to date. The
 * public setters only restyle or rewrite the widgets kept in TimerCard.
 */
#include "timer_card.h"

#include "flex_layout.h"
#include "gui_i.h"
#include "image.h"
#include "label.h"
#include "module_class.h"
#include "tavo_record.h"

// The widget base has to stay the first member: constructor and destructor cast the lv_obj_t that
// LVGL hands them straight to TimerCard.
struct TimerCard {
    Widget base;
    lv_display_t* display;
    Image* left_image;
    Image* right_image;
    Label* top_static_text;
    lv_obj_t* mirror_image;
    Label* bottom_timer_text;
    Label* bottom_static_text;
    // Lives in the card, not on the stack of build_mirror, because LVGL keeps the pointer passed
    // to lv_image_set_src and reads the descriptor again when it draws.
    lv_image_dsc_t mirror_image_dsc;
    uint32_t refresh_count;
};

namespace {

// These must match the front frame buffer, as nothing compares them with it. A row takes 72 * 3 =
// 216 bytes without padding, and the whole picture 216 * 16 = 3456 bytes.
constexpr int32_t front_width = 72, front_height = 16;
constexpr uint32_t front_stride = front_width * 3;

// A null text leaves the label as label_alloc made it; the timer label starts that way and gets
// its text from timer_card_set_time.
Label* black_label(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    lv_obj_set_height(module_obj(label), LV_SIZE_CONTENT);
    lv_obj_set_style_text_color(module_obj(label), lv_color_black(), LV_PART_MAIN);
    if(text) label_set_text(label, text);
    return label;
}

FlexLayout* content_row(TimerCard* card, int32_t spacing) {
    FlexLayout* row = flex_layout_alloc(&card->base, FlexLayoutTypeRow);
    lv_obj_set_size(module_obj(row), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    flex_layout_set_spacing(row, spacing);
    return row;
}

Image* side_image(FlexLayout* row, const char* path) {
    Image* image = image_alloc(flex_layout_get_base(row));
    lv_obj_set_height(module_obj(image), LV_SIZE_CONTENT);
    image_set_source(image, path);
    return image;
}

// The row places its children in the order of creation, so the text has to be made between the two
// images.
void build_header(TimerCard* card, const lv_font_t* small) {
    FlexLayout* row = content_row(card, 4);
    card->left_image = side_image(row, "/ext/apps_assets/vimo/images/active_indicator_left_28x7.bin");
    card->top_static_text = black_label(flex_layout_get_base(row), "ACTIVE");
    lv_obj_set_style_text_font(module_obj(card->top_static_text), small, LV_PART_MAIN);
    card->right_image = side_image(row, "/ext/apps_assets/vimo/images/active_indicator_right_28x7.bin");
}

// The front display's draw buffer as an image: LVGL reads it anew at every draw.
void build_mirror(TimerCard* card, uint8_t* front_buffer) {
    Widget* box = widget_alloc(&card->base);
    lv_obj_t* box_obj = &box->base;
    lv_obj_set_size(box_obj, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_radius(box_obj, 6, LV_PART_MAIN);
    lv_obj_set_style_clip_corner(box_obj, true, LV_PART_MAIN);
    widget_set_padding(box, 1, 1, 2, 2);
    widget_set_background_color(box, Color{0, 0, 0}, 1.0f);
    lv_image_dsc_t& dsc = card->mirror_image_dsc;
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_RGB888;
    dsc.header.w = front_width;
    dsc.header.h = front_height;
    dsc.header.stride = front_stride;
    dsc.data_size = front_stride * front_height;
    dsc.data = front_buffer;
    lv_obj_t* image = lv_image_create(box_obj);
    lv_image_set_src(image, &dsc);
    // Twice 72 by 16 gives an object of 144 by 32 pixels. The size is set by hand because scaling
    // an LVGL image changes what is drawn, not the size of the object.
    lv_obj_set_size(image, 2 * front_width, 2 * front_height);
    // With the pivot and the alignment both at the top left corner the picture grows right and
    // down from there and fills the object exactly.
    lv_image_set_pivot(image, 0, 0);
    lv_image_set_inner_align(image, LV_IMAGE_ALIGN_TOP_LEFT);
    lv_image_set_antialias(image, false);
    // 513, not 512: the last source row then still covers the last of the 32 rows.
    lv_image_set_scale_x(image, 512);
    // LVGL counts scale in 256ths, so 512 is exactly 2 and 513 a hair more.
    lv_image_set_scale_y(image, 513);
    card->mirror_image = image;
}

void build_footer(TimerCard* card, const lv_font_t* small) {
    FlexLayout* row = content_row(card, 2);
    lv_obj_t* row_obj = module_obj(row);
    flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignEnd, FlexLayoutAlignEnd);
    lv_obj_set_style_bg_opa(row_obj, LV_OPA_TRANSP, LV_PART_MAIN);
    // The negative margins let the footer move 2 pixels closer to its neighbours than the column
    // would place it.
    lv_obj_set_style_margin_top(row_obj, -2, LV_PART_MAIN);
    lv_obj_set_style_margin_bottom(row_obj, -2, LV_PART_MAIN);
    card->bottom_timer_text = black_label(flex_layout_get_base(row), nullptr);
    card->bottom_static_text = black_label(flex_layout_get_base(row), "LEFT");
    lv_obj_t* left = module_obj(card->bottom_static_text);
    lv_obj_set_style_text_font(left, small, LV_PART_MAIN);
    // A translation is applied after the layout, so the small text rises 2 pixels while the row
    // keeps its measurements.
    lv_obj_set_style_translate_y(left, -2, LV_PART_MAIN);
}

// The back display follows the front at half its rate.
void front_refreshed(lv_event_t* e) {
    TimerCard* card = static_cast<TimerCard*>(lv_event_get_user_data(e));
    // Even counts invalidate the picture and odd ones are skipped. The counter may wrap, since
    // 2^32 is even and the alternation goes on unbroken.
    if(card->refresh_count++ % 2 == 0) lv_obj_invalidate(card->mirror_image);
}

void timer_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    TimerCard* card = reinterpret_cast<TimerCard*>(obj);
    Gui* gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    card->display = gui->displays[GuiDisplayIdFront].lv_display;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    const lv_font_t* small = lv_theme_get_font_small(obj);
    build_header(card, small);
    build_mirror(card, gui_display_get_frame_buffer(gui, GuiDisplayIdFront));
    build_footer(card, small);
    // Hooked last, because front_refreshed uses mirror_image, which build_mirror has to set first.
    lv_display_add_event_cb(card->display, front_refreshed, LV_EVENT_REFR_READY, card);
}

// The display would go on calling front_refreshed with a pointer to the deleted card, so the
// callback goes first and the record that gave access to the display after it.
void timer_card_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_display_remove_event_cb(reinterpret_cast<TimerCard*>(obj)->display, front_refreshed);
    tavo_record_close(RECORD_GUI);
}

const lv_obj_class_t timer_card_class = module_class("widget-timer-card", sizeof(TimerCard), LV_PCT(100),
                                                     LV_SIZE_CONTENT, timer_card_constructor, timer_card_destructor);

lv_opa_t shown(bool show) {
    return show ? LV_OPA_COVER : LV_OPA_TRANSP;
}

// The Image widget draws through its inner LVGL image, and image opacity is not inherited.
void set_image_shown(Image* image, bool show) {
    lv_obj_set_style_image_opa(lv_obj_get_child(module_obj(image), 0), shown(show), LV_PART_MAIN);
}

}  // namespace

TimerCard* timer_card_alloc(Widget* parent) {
    return module_create<TimerCard>(&timer_card_class, parent);
}

Widget* timer_card_get_base(TimerCard* card) {
    tavo_check(card);
    return &card->base;
}

// Only opacity changes, so hidden parts keep their room and the card does not shift.
// timer_card_show_time works the same way.
void timer_card_show_header(TimerCard* card, bool show) {
    tavo_check(card);
    lv_obj_set_style_text_opa(module_obj(card->top_static_text), shown(show), LV_PART_MAIN);
    set_image_shown(card->left_image, show);
    set_image_shown(card->right_image, show);
}

void timer_card_show_time(TimerCard* card, bool show) {
    tavo_check(card);
    lv_obj_set_style_text_opa(module_obj(card->bottom_timer_text), shown(show), LV_PART_MAIN);
    lv_obj_set_style_text_opa(module_obj(card->bottom_static_text), shown(show), LV_PART_MAIN);
}

// Below an hour the text is minutes and seconds, from an hour on the hours lead without a zero in
// front: 125 gives "02:05" and 3725 gives "1:02:05". The ul suffixes make the arguments unsigned
// long, as %lu demands.
void timer_card_set_time(TimerCard* card, uint32_t time_s) {
    tavo_check(card);
    const unsigned long seconds = time_s % 60, minutes = time_s / 60 % 60;
    if(time_s < 3600)
        label_set_text_fmt(card->bottom_timer_text, "%02lu:%02lu", time_s / 60ul, seconds);
    else
        label_set_text_fmt(card->bottom_timer_text, "%lu:%02lu:%02lu", time_s / 3600ul, minutes, seconds);
}
