// lvgl-gallery [OUTPUT_DIR [FONT_SCALE]]: renders sample screens for the 72x16 RGB888 front
// display and the 160x80 L8 back display, scaled up, into PNG files: labels, images of each
// format, a bar with a gradient, flex rows and columns, the blend modes and the frames of an
// animation; the status-bar icons of the card seed on the back display; and a page of each
// firmware font, scaled up FONT_SCALE times (default 6).
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gallery.h"
#include "lv_host_fs.h"
#include "lvgl_image_writer.h"

namespace li = lvgl_image;

namespace {

// Simulated time in milliseconds, which LVGL reads through the tick callback set in main. Only
// advance moves it, so animation frames do not depend on how fast the host runs. It is not reset
// between targets: the first animation starts at 0 and the second at 350.
uint32_t now_ms;

// scale is the number of output pixels a display pixel takes along each axis; cf also decides how
// capture reads a pixel's bytes.
struct Target {
    const char* name;
    int32_t w, h;
    lv_color_format_t cf;
    int scale;
};

// Scaled RGB rows of the display's buffer, with one-pixel grid gaps so pixels stay visible.
std::vector<uint8_t> capture(const Canvas& c, const Target& t) {
    std::vector<uint8_t> rgb(size_t(t.w) * t.scale * t.h * t.scale * 3);
    for(int32_t y = 0; y < t.h * t.scale; y++) {
        for(int32_t x = 0; x < t.w * t.scale; x++) {
            const uint8_t* p = c.px(x / t.scale, y / t.scale);
            uint8_t* o = &rgb[(size_t(y) * t.w * t.scale + x) * 3];
            // From scale 4 up, the last column and row of each enlarged pixel are drawn at half
            // brightness. At scale 8 those are output columns 7, 15, 23 and so on; a black pixel
            // shows no grid.
            bool gap = t.scale >= 4 && (x % t.scale == t.scale - 1 || y % t.scale == t.scale - 1);
            // With L8 all three channels read byte 0, which gives a grey output pixel; otherwise
            // red and blue trade places to suit the R, G, B order that page_write takes.
            uint8_t r = t.cf == LV_COLOR_FORMAT_L8 ? p[0] : p[2], g = p[t.cf == LV_COLOR_FORMAT_L8 ? 0 : 1],
                    bl = p[0];
            o[0] = gap ? r / 2 : r;
            o[1] = gap ? g / 2 : g;
            o[2] = gap ? bl / 2 : bl;
        }
    }
    return rgb;
}

// Sample pictures, written as the asset tools write them.
void make_files() {
    const li::Rgba clear{0, 0, 0, 0}, magenta{255, 0, 255, 255};
    std::vector<li::Rgba> cross(81, clear);
    // A one-pixel frame with an X inside it. Keeping y within 2..6 also keeps x there, which
    // leaves a clear ring at 1 and 7 between the two.
    for(int y = 0; y < 9; y++)
        for(int x = 0; x < 9; x++)
            if(x == 0 || y == 0 || x == 8 || y == 8 || (y >= 2 && y <= 6 && (x == y || x == 8 - y))) cross[y * 9 + x] = magenta;
    auto& files = lv_host_fs_files();
    files["/img/i1.bin"] = li::encode(li::Format::I1, 9, 9, cross, std::vector<li::Rgba>{clear, magenta});
    std::vector<li::Rgba> ramp(12 * 12), bars(12 * 12), disc(12 * 12);
    for(int y = 0; y < 12; y++) {
        for(int x = 0; x < 12; x++) {
            // x + y runs from 0 to 22, so the ramp goes from 0 in the top left corner to 22 * 255
            // / 22 = 255 in the bottom right.
            uint8_t v = uint8_t((x + y) * 255 / 22);
            ramp[y * 12 + x] = {v, v, v, 255};
            const li::Rgba cols[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
            bars[y * 12 + x] = cols[x / 3];
            // The centre of 12 pixels lies between two of them, at 5.5. Alpha falls evenly with
            // distance and is 0 from radius 6 on: the four middle pixels have r = 0.71 and so
            // alpha 224.
            double r = std::hypot(x - 5.5, y - 5.5);
            disc[y * 12 + x] = {0, 200, 255, uint8_t(r < 6 ? 255 * (1 - r / 6) : 0)};
        }
    }
    files["/img/l8.bin"] = li::encode(li::Format::L8, 12, 12, ramp);
    files["/img/rgb.bin"] = li::encode(li::Format::RGB888, 12, 12, bars);
    files["/img/argb.bin"] = li::encode(li::Format::ARGB8888, 12, 12, disc);
    std::vector<uint8_t> disc_rgba;
    for(const li::Rgba& p : disc) disc_rgba.insert(disc_rgba.end(), {p.r, p.g, p.b, p.a});
    // The same disc as argb.bin, here through the PNG decoder, so the two should look alike. Keys
    // of this map carry no drive letter: screen_images opens this one as C:/img/disc.png.
    files["/img/disc.png"] = li::png_from_rgba(12, 12, disc_rgba);
}

constexpr const char* kIcons = "/ext/apps_assets/status_bar/images/";

// The status-bar icons from the staged card seed, at their card paths.
void load_icons() {
    for(const char* name : {"ble_6x8", "wifi_8x8", "sound_on_8x8", "sound_off_8x8", "usb_8x12", "battery_8x18",
                            "battery_charging_4x7", "battery_error_2x9"}) {
        const std::string card = std::string(kIcons) + name + ".bin";
        std::ifstream in(CARD_SEED_DIR + card, std::ios::binary);
        // A missing icon is reported but does not stop the run or change the exit status: the
        // stream yields no bytes and an empty file is stored under the card path.
        if(!in) fprintf(stderr, "lvgl-gallery: %s%s: missing\n", CARD_SEED_DIR, card.c_str());
        lv_host_fs_files()[card] = std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
}

// The file must already be in the host file map, so load_icons has to run first. LVGL keeps its
// own copy of a path given as an image source, so the temporary string may go after the call.
lv_obj_t* icon(lv_obj_t* parent, const char* name) {
    lv_obj_t* img = lv_image_create(parent);
    lv_image_set_src(img, (std::string(kIcons) + name + ".bin").c_str());
    return img;
}

// Without a style that sets its opacity a background is fully transparent, so the colour alone
// would draw nothing.
lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h, lv_color_t c) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(o, c, 0);
    return o;
}

lv_obj_t* label(lv_obj_t* parent, const char* text, lv_color_t c) {
    lv_obj_t* l = lv_label_create(parent);
    lv_label_set_text(l, text);
    lv_obj_set_style_text_color(l, c, 0);
    return l;
}

void screen_labels(lv_obj_t* scr, const Target& t) {
    lv_obj_t* a = label(scr, "12:34", lv_color_white());
    lv_obj_align(a, LV_ALIGN_TOP_LEFT, 1, 1);
    lv_obj_t* b = label(scr, "AV#FF4000 LT#!", lv_color_make(0, 200, 255));
    // Recolouring makes "#FF4000 LT#" markup: LT is drawn in orange, the codes disappear and the
    // label reads "AVLT!".
    lv_label_set_recolor(b, true);
    lv_obj_align(b, LV_ALIGN_TOP_RIGHT, -1, 1);
    // The front's 16 rows have no room for more than the top line, so wrapping and clipping are
    // shown on the back display alone.
    if(t.h > 16) {
        lv_obj_t* w = label(scr, "WRAPPED TEXT IN A NARROW LABEL, CENTRED", lv_color_white());
        lv_obj_set_width(w, 70);
        lv_obj_set_style_text_align(w, LV_TEXT_ALIGN_CENTER, 0);
        lv_obj_align(w, LV_ALIGN_BOTTOM_LEFT, 2, -2);
        lv_obj_t* c = label(scr, "CLIPPED TO ONE LINE HERE", lv_color_make(160, 160, 160));
        lv_label_set_long_mode(c, LV_LABEL_LONG_CLIP);
        // Clipping needs a fixed size: a label left to its content size would grow to fit the text
        // and cut nothing.
        lv_obj_set_size(c, 60, lv_font_get_line_height(lv_font_get_default()));
        lv_obj_align(c, LV_ALIGN_RIGHT_MID, -2, 10);
    }
}

void screen_images(lv_obj_t* scr, const Target&) {
    lv_obj_t* row = lv_obj_create(scr);
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(row, LV_PCT(100), LV_PCT(100));
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    for(const char* p : {"/img/i1.bin", "/img/l8.bin", "/img/rgb.bin", "/img/argb.bin", "C:/img/disc.png"}) {
        lv_obj_t* img = lv_image_create(row);
        lv_image_set_src(img, p);
    }
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    // A tinted background rather than black makes it visible where the I1, ARGB and PNG pictures
    // are transparent and how partial alpha mixes with what is below.
    lv_obj_set_style_bg_color(scr, lv_color_make(40, 40, 60), 0);
}

void screen_bar(lv_obj_t* scr, const Target& t) {
    lv_obj_t* bar = lv_bar_create(scr);
    lv_obj_set_size(bar, t.w - 4, t.h > 16 ? 12 : 6);
    lv_obj_align(bar, LV_ALIGN_CENTER, 0, 0);
    // A bar's range is 0 to 100 by default, so this is 70 %. On the front the bar is 68 wide, its
    // padding of 1 leaves 66, and the indicator covers about 46 of them.
    lv_bar_set_value(bar, 70, LV_ANIM_OFF);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bar, lv_color_make(74, 0, 0), 0);
    lv_obj_set_style_radius(bar, 3, 0);
    lv_obj_set_style_pad_all(bar, 1, 0);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x910000), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(bar, lv_color_make(255, 32, 32), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    lv_obj_set_style_radius(bar, 2, LV_PART_INDICATOR);
}

void screen_flex(lv_obj_t* scr, const Target& t) {
    lv_obj_t* row = lv_obj_create(scr);
    lv_obj_set_size(row, t.h > 16 ? LV_PCT(60) : LV_PCT(100), t.h > 16 ? 20 : 16);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(row, 2, 0);
    lv_obj_set_style_border_width(row, 1, 0);
    lv_obj_set_style_border_color(row, lv_color_make(90, 90, 90), 0);
    lv_obj_set_style_pad_all(row, 2, 0);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    box(row, 8, 8, lv_color_make(255, 0, 0));
    // Growing replaces the width of 8 with whatever the row has left. On the front, 72 less
    // borders and padding (6), the other boxes (8 + 6) and two gaps of 2 leaves 48.
    lv_obj_set_flex_grow(box(row, 8, 4, lv_color_make(0, 255, 0)), 1);
    box(row, 6, 10, lv_color_make(0, 0, 255));
    if(t.h <= 16) return;
    lv_obj_t* col = lv_obj_create(scr);
    lv_obj_set_size(col, 40, LV_PCT(100));
    lv_obj_align(col, LV_ALIGN_TOP_RIGHT, 0, 0);
    // Reversed, the first child goes to the bottom: 1 is lowest and 3 at the top.
    lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_obj_set_flex_align(col, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_all(col, 2, 0);
    lv_obj_set_style_bg_opa(col, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(col, lv_color_make(30, 30, 30), 0);
    label(col, "1", lv_color_white());
    label(col, "2", lv_color_white());
    label(col, "3", lv_color_white());
}

void screen_blend(lv_obj_t* scr, const Target& t) {
    const lv_color_t stripes[] = {lv_color_make(255, 0, 0), lv_color_make(0, 255, 0), lv_color_make(0, 0, 255),
                                  lv_color_make(255, 255, 255)};
    int32_t sw = t.w / 4;
    // The stripes come first because later children are drawn over earlier ones, and the blended
    // boxes need them underneath. Both widths divide by 4 exactly, into 18 or 40 pixels.
    for(int i = 0; i < 4; i++) lv_obj_set_pos(box(scr, sw, t.h, stripes[i]), i * sw, 0);
    const lv_blend_mode_t modes[] = {LV_BLEND_MODE_NORMAL, LV_BLEND_MODE_ADDITIVE, LV_BLEND_MODE_MULTIPLY};
    // Each mode gets a third of the height less a margin of one row above and below: on the front
    // bh is 5, so the boxes are 3 high at y = 1, 6 and 11.
    int32_t bh = t.h / 3;
    for(int m = 0; m < 3; m++) {
        lv_obj_t* o = box(scr, t.w - 8, bh - 2, lv_color_make(128, 128, 128));
        lv_obj_set_pos(o, 4, m * bh + 1);
        lv_obj_set_style_blend_mode(o, modes[m], 0);
        // Normal blending at full opacity would just hide the stripes, so it gets half. The other
        // modes mix with them even when opaque: over red, grey 128 added gives about (255, 128,
        // 128), and multiplied about (128, 0, 0).
        lv_obj_set_style_bg_opa(o, m == 0 ? LV_OPA_50 : LV_OPA_COVER, 0);
        lv_obj_set_style_radius(o, 2, 0);
    }
}

// Every icon in a row, and a status column at the right edge laid out as the status bar lays it
// out: a battery 60 % full and charging, and an empty one in error.
void screen_status_icons(lv_obj_t* scr, const Target&) {
    lv_obj_t* row = lv_obj_create(scr);
    lv_obj_set_size(row, 120, 20);
    lv_obj_align(row, LV_ALIGN_LEFT_MID, 2, 0);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(row, 4, 0);
    for(const char* name : {"ble_6x8", "wifi_8x8", "sound_on_8x8", "sound_off_8x8", "usb_8x12", "battery_8x18",
                            "battery_error_2x9"}) {
        icon(row, name);
    }
    for(int i = 0; i < 2; i++) {
        lv_obj_t* col = lv_obj_create(scr);
        lv_obj_set_size(col, 12, LV_PCT(100));
        // Columns are 12 wide and step by 14, which leaves a gap of 2. Column 0, at the right
        // edge, is the charging one; column 1, to its left, shows the error.
        lv_obj_align(col, LV_ALIGN_RIGHT_MID, -14 * i, 0);
        lv_obj_set_flex_flow(col, LV_FLEX_FLOW_COLUMN);
        lv_obj_set_flex_align(col, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
        lv_obj_set_style_pad_top(col, 2, 0);
        lv_obj_set_style_pad_bottom(col, 1, 0);
        lv_obj_set_style_pad_row(col, 3, 0);
        for(const char* name : {"ble_6x8", "wifi_8x8", i ? "sound_off_8x8" : "sound_on_8x8", "usb_8x12"}) {
            icon(col, name);
        }
        lv_obj_t* outline = icon(col, "battery_8x18");
        // Taken out of the flex flow, the battery can be pinned to the bottom of the column
        // instead of following the icons above it.
        lv_obj_add_flag(outline, LV_OBJ_FLAG_IGNORE_LAYOUT);
        lv_obj_align(outline, LV_ALIGN_BOTTOM_MID, 0, 0);
        if(i) {
            lv_obj_center(icon(outline, "battery_error_2x9"));
            continue;
        }
        lv_obj_t* bar = lv_bar_create(outline);
        // The bar covers the outline and its padding keeps the fill inside the drawn frame: an
        // 8x18 outline leaves 4x13. Being taller than wide, the bar fills from the bottom up, to
        // about 7 or 8 rows at 60 %.
        lv_obj_set_size(bar, LV_PCT(100), LV_PCT(100));
        lv_obj_set_style_pad_top(bar, 3, 0);
        lv_obj_set_style_pad_bottom(bar, 2, 0);
        lv_obj_set_style_pad_left(bar, 2, 0);
        lv_obj_set_style_pad_right(bar, 2, 0);
        lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
        lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
        lv_bar_set_value(bar, 60, LV_ANIM_OFF);
        // As a child of the bar the charging icon is drawn over the fill, and it is centred in the
        // padded area, not in the whole outline.
        lv_obj_center(icon(bar, "battery_charging_4x7"));
    }
}

// Builds the screen once, then steps, refreshes and captures for each frame. Captures are
// full-width rows, so appending them stacks the frames downwards: eight front frames give a
// picture of 576 by 1024. The canvas and its widgets go when this returns, so pointers that build
// kept are dead afterwards.
bool render(const Target& t, const std::string& dir, const char* name,
            const std::function<void(lv_obj_t*, const Target&)>& build, int frames = 1,
            const std::function<void(int)>& step = nullptr) {
    Canvas canvas(t.w, t.h, t.cf);
    lv_obj_t* scr = canvas.screen();
    lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);
    build(scr, t);
    std::vector<uint8_t> strip;
    for(int f = 0; f < frames; f++) {
        // The step comes before the refresh so that its changes show in this same frame.
        if(step) step(f);
        canvas.refresh();
        std::vector<uint8_t> rgb = capture(canvas, t);
        strip.insert(strip.end(), rgb.begin(), rgb.end());
    }
    std::string path = dir + "/" + name + "_" + t.name + ".png";
    return page_write(path, uint32_t(t.w * t.scale), uint32_t(t.h * t.scale * frames), strip);
}

// Goes one millisecond at a time so that timers falling due on the way run at their own moment,
// not once at the end of the jump.
void advance(uint32_t ms) {
    for(uint32_t i = 0; i < ms; i++) {
        now_ms++;
        lv_timer_handler();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "lvgl-gallery";
    // atoi turns text that is not a number into 0, which the range check below rejects.
    int font_scale = argc > 2 ? atoi(argv[2]) : 6;
    if(argc > 3 || font_scale < 1 || font_scale > 32) {
        fprintf(stderr, "usage: lvgl-gallery [OUTPUT_DIR [FONT_SCALE 1..32]]\n");
        return 2;
    }
    // The result is not looked at: the directory may well exist already, and if it cannot be made
    // the page writes fail and set the exit status.
    mkdir(dir.c_str(), 0755);
    lv_init();
    lv_tick_set_cb([] { return now_ms; });
    lv_host_fs_register('C');
    // LVGL and the file driver have to be up, and the pictures in the file map, before the first
    // screen opens them.
    make_files();
    const Target targets[] = {{"front_72x16", 72, 16, LV_COLOR_FORMAT_RGB888, 8},
                              {"back_160x80", 160, 80, LV_COLOR_FORMAT_L8, 4}};
    bool ok = true;
    for(const Target& t : targets) {
        // &= always evaluates its right side, so a page that fails does not keep the later ones
        // from being written.
        ok &= render(t, dir, "labels", screen_labels);
        ok &= render(t, dir, "images", screen_images);
        ok &= render(t, dir, "bar", screen_bar);
        ok &= render(t, dir, "flex", screen_flex);
        ok &= render(t, dir, "blend", screen_blend);
        // Eight frames, 50 ms apart, of a box sliding across with ease-in-out.
        static lv_obj_t* mover;
        auto build = [](lv_obj_t* scr, const Target& tt) {
            mover = box(scr, tt.h / 2, tt.h / 2, lv_color_make(255, 160, 0));
            lv_obj_align(mover, LV_ALIGN_LEFT_MID, 0, 0);
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, mover);
            lv_anim_set_exec_cb(&a, [](void* o, int32_t v) { lv_obj_set_x((lv_obj_t*)o, v); });
            // The last x is the display's width less the box's own, so the box stops flush with
            // the right edge: 72 - 8 = 64 on the front, 160 - 40 = 120 on the back.
            lv_anim_set_values(&a, 0, tt.w - tt.h / 2);
            // Seven steps of 50 ms lie between eight frames, so frame 0 shows the start and frame
            // 7 the end of the slide.
            lv_anim_set_duration(&a, 350);
            lv_anim_set_path_cb(&a, lv_anim_path_ease_in_out);
            lv_anim_start(&a);
        };
        ok &= render(t, dir, "anim", build, 8, [](int f) {
            if(f > 0) advance(50);
        });
        // The animated box went with its canvas; this makes sure no animation carries over into
        // the next target.
        lv_anim_delete_all();
    }
    // Needed before the status screen only, which is laid out for the back display, targets[1].
    load_icons();
    ok &= render(targets[1], dir, "status_icons", screen_status_icons);
    ok &= font_pages_write(dir, font_scale);
    return ok ? 0 : 1;
}
