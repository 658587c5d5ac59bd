// lvgl-gallery [OUTPUT_DIR]: renders sample screens for the 72x16 RGB888 front display and the
// 160x80 L8 back display, scaled up, into PNG files: labels, images of each format, a bar with a
// gradient, flex rows and columns, the blend modes and the frames of an animation.
#include <spng.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lvgl.h"
#include "lvgl_image_writer.h"

namespace li = lvgl_image;

namespace {

uint32_t now_ms;
std::map<std::string, std::vector<uint8_t>> files;

struct OpenFile {
    const std::vector<uint8_t>* data;
    uint32_t pos;
};

void* fs_open(lv_fs_drv_t*, const char* path, lv_fs_mode_t) {
    auto it = files.find(path);
    return it == files.end() ? nullptr : new OpenFile{&it->second, 0};
}
lv_fs_res_t fs_close(lv_fs_drv_t*, void* f) {
    delete static_cast<OpenFile*>(f);
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_read(lv_fs_drv_t*, void* fp, void* buf, uint32_t btr, uint32_t* br) {
    auto* f = static_cast<OpenFile*>(fp);
    uint32_t n = std::min<uint32_t>(btr, uint32_t(f->data->size() - f->pos));
    memcpy(buf, f->data->data() + f->pos, n);
    f->pos += n;
    *br = n;
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_seek(lv_fs_drv_t*, void* fp, uint32_t pos, lv_fs_whence_t whence) {
    auto* f = static_cast<OpenFile*>(fp);
    uint32_t size = uint32_t(f->data->size());
    f->pos = whence == LV_FS_SEEK_SET ? pos : whence == LV_FS_SEEK_CUR ? f->pos + pos : (pos <= size ? size - pos : 0);
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_tell(lv_fs_drv_t*, void* fp, uint32_t* pos) {
    *pos = static_cast<OpenFile*>(fp)->pos;
    return LV_FS_RES_OK;
}

void flush(lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); }

struct Target {
    const char* name;
    int32_t w, h;
    lv_color_format_t cf;
    int scale;
};

// Scaled RGB rows of the display's buffer, with one-pixel grid gaps so pixels stay visible.
std::vector<uint8_t> capture(lv_display_t* d, const Target& t) {
    lv_draw_buf_t* b = lv_display_get_buf_active(d);
    std::vector<uint8_t> rgb(size_t(t.w) * t.scale * t.h * t.scale * 3);
    for(int32_t y = 0; y < t.h * t.scale; y++) {
        for(int32_t x = 0; x < t.w * t.scale; x++) {
            auto* p = static_cast<const uint8_t*>(lv_draw_buf_goto_xy(b, x / t.scale, y / t.scale));
            uint8_t* o = &rgb[(size_t(y) * t.w * t.scale + x) * 3];
            bool gap = t.scale >= 4 && (x % t.scale == t.scale - 1 || y % t.scale == t.scale - 1);
            uint8_t r = t.cf == LV_COLOR_FORMAT_L8 ? p[0] : p[2], g = p[t.cf == LV_COLOR_FORMAT_L8 ? 0 : 1],
                    bl = p[0];
            o[0] = gap ? r / 2 : r;
            o[1] = gap ? g / 2 : g;
            o[2] = gap ? bl / 2 : bl;
        }
    }
    return rgb;
}

bool write_png(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    int err = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    spng_ctx_free(ctx);
    if(buf == nullptr) return false;
    bool ok = li::write_file(path, std::vector<uint8_t>(buf, buf + size));
    free(buf);
    return ok;
}

std::vector<uint8_t> png_of(uint32_t w, uint32_t h, const std::vector<li::Rgba>& px) {
    std::vector<uint8_t> rgba;
    for(const li::Rgba& p : px) rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t size = 0;
    int err = 0;
    auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    std::vector<uint8_t> out(buf, buf + size);
    free(buf);
    spng_ctx_free(ctx);
    return out;
}

// Sample pictures, written as the asset tools write them.
void make_files() {
    const li::Rgba clear{0, 0, 0, 0}, magenta{255, 0, 255, 255};
    std::vector<li::Rgba> cross(81, clear);
    for(int y = 0; y < 9; y++)
        for(int x = 0; x < 9; x++)
            if(x == 0 || y == 0 || x == 8 || y == 8 || (y >= 2 && y <= 6 && (x == y || x == 8 - y))) cross[y * 9 + x] = magenta;
    files["/img/i1.bin"] = li::encode(li::Format::I1, 9, 9, cross, std::vector<li::Rgba>{clear, magenta});
    std::vector<li::Rgba> ramp(12 * 12), bars(12 * 12), disc(12 * 12);
    for(int y = 0; y < 12; y++) {
        for(int x = 0; x < 12; x++) {
            uint8_t v = uint8_t((x + y) * 255 / 22);
            ramp[y * 12 + x] = {v, v, v, 255};
            const li::Rgba cols[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
            bars[y * 12 + x] = cols[x / 3];
            double r = std::hypot(x - 5.5, y - 5.5);
            disc[y * 12 + x] = {0, 200, 255, uint8_t(r < 6 ? 255 * (1 - r / 6) : 0)};
        }
    }
    files["/img/l8.bin"] = li::encode(li::Format::L8, 12, 12, ramp);
    files["/img/rgb.bin"] = li::encode(li::Format::RGB888, 12, 12, bars);
    files["/img/argb.bin"] = li::encode(li::Format::ARGB8888, 12, 12, disc);
    files["/img/disc.png"] = png_of(12, 12, disc);
}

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
    lv_label_set_recolor(b, true);
    lv_obj_align(b, LV_ALIGN_TOP_RIGHT, -1, 1);
    if(t.h > 16) {
        lv_obj_t* w = label(scr, "WRAPPED TEXT IN A NARROW LABEL, CENTRED", lv_color_white());
        lv_obj_set_width(w, 70);
        lv_obj_set_style_text_align(w, LV_TEXT_ALIGN_CENTER, 0);
        lv_obj_align(w, LV_ALIGN_BOTTOM_LEFT, 2, -2);
        lv_obj_t* c = label(scr, "CLIPPED TO ONE LINE HERE", lv_color_make(160, 160, 160));
        lv_label_set_long_mode(c, LV_LABEL_LONG_CLIP);
        lv_obj_set_size(c, 60, 8);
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
    lv_obj_set_style_bg_color(scr, lv_color_make(40, 40, 60), 0);
}

void screen_bar(lv_obj_t* scr, const Target& t) {
    lv_obj_t* bar = lv_bar_create(scr);
    lv_obj_set_size(bar, t.w - 4, t.h > 16 ? 12 : 6);
    lv_obj_align(bar, LV_ALIGN_CENTER, 0, 0);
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
    lv_obj_set_flex_grow(box(row, 8, 4, lv_color_make(0, 255, 0)), 1);
    box(row, 6, 10, lv_color_make(0, 0, 255));
    if(t.h <= 16) return;
    lv_obj_t* col = lv_obj_create(scr);
    lv_obj_set_size(col, 40, LV_PCT(100));
    lv_obj_align(col, LV_ALIGN_TOP_RIGHT, 0, 0);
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
    for(int i = 0; i < 4; i++) lv_obj_set_pos(box(scr, sw, t.h, stripes[i]), i * sw, 0);
    const lv_blend_mode_t modes[] = {LV_BLEND_MODE_NORMAL, LV_BLEND_MODE_ADDITIVE, LV_BLEND_MODE_MULTIPLY};
    int32_t bh = t.h / 3;
    for(int m = 0; m < 3; m++) {
        lv_obj_t* o = box(scr, t.w - 8, bh - 2, lv_color_make(128, 128, 128));
        lv_obj_set_pos(o, 4, m * bh + 1);
        lv_obj_set_style_blend_mode(o, modes[m], 0);
        lv_obj_set_style_bg_opa(o, m == 0 ? LV_OPA_50 : LV_OPA_COVER, 0);
        lv_obj_set_style_radius(o, 2, 0);
    }
}

bool render(const Target& t, const std::string& dir, const char* name,
            const std::function<void(lv_obj_t*, const Target&)>& build, int frames = 1,
            const std::function<void(int)>& step = nullptr) {
    std::vector<uint8_t> buf(size_t(t.w) * t.h * lv_color_format_get_size(t.cf));
    lv_display_t* d = lv_display_create(t.w, t.h);
    lv_display_set_flush_cb(d, flush);
    lv_display_set_color_format(d, t.cf);
    lv_display_set_buffers(d, buf.data(), nullptr, uint32_t(buf.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_default(d);
    lv_obj_t* scr = lv_display_get_screen_active(d);
    lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);
    build(scr, t);
    std::vector<uint8_t> strip;
    for(int f = 0; f < frames; f++) {
        if(step) step(f);
        lv_refr_now(d);
        std::vector<uint8_t> rgb = capture(d, t);
        strip.insert(strip.end(), rgb.begin(), rgb.end());
    }
    lv_display_delete(d);
    std::string path = dir + "/" + name + "_" + t.name + ".png";
    bool ok = write_png(path, uint32_t(t.w * t.scale), uint32_t(t.h * t.scale * frames), strip);
    printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    return ok;
}

void advance(uint32_t ms) {
    for(uint32_t i = 0; i < ms; i++) {
        now_ms++;
        lv_timer_handler();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "lvgl-gallery";
    mkdir(dir.c_str(), 0755);
    lv_init();
    lv_tick_set_cb([] { return now_ms; });
    static lv_fs_drv_t drv;
    lv_fs_drv_init(&drv);
    drv.letter = 'C';
    drv.open_cb = fs_open;
    drv.close_cb = fs_close;
    drv.read_cb = fs_read;
    drv.seek_cb = fs_seek;
    drv.tell_cb = fs_tell;
    lv_fs_drv_register(&drv);
    make_files();
    const Target targets[] = {{"front_72x16", 72, 16, LV_COLOR_FORMAT_RGB888, 8},
                              {"back_160x80", 160, 80, LV_COLOR_FORMAT_L8, 4}};
    bool ok = true;
    for(const Target& t : targets) {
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
            lv_anim_set_values(&a, 0, tt.w - tt.h / 2);
            lv_anim_set_duration(&a, 350);
            lv_anim_set_path_cb(&a, lv_anim_path_ease_in_out);
            lv_anim_start(&a);
        };
        ok &= render(t, dir, "anim", build, 8, [](int f) {
            if(f > 0) advance(50);
        });
        lv_anim_delete_all();
    }
    return ok ? 0 : 1;
}
