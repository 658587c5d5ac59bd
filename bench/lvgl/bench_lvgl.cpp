// Full redraws of typical screens, as ratios to a memcpy of the same frame buffer in the same
// run, and as the share of the 16 ms refresh period.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "lvgl.h"

namespace {

// The pixels already sit in the frame buffer, so the flush only reports itself done. Without that
// call LVGL would keep waiting before it draws again.
void flush(lv_display_t* d, const lv_area_t*, uint8_t*) { lv_display_flush_ready(d); }

// Average time of one copy in nanoseconds; `bytes` must not be 0, because the loop takes a
// remainder by it.
double memcpy_ns(size_t bytes) {
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    constexpr int n = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for(int i = 0; i < n; i++) {
        // A source byte that changes each pass, with the two barriers below, stops the compiler
        // from merging or dropping the copies.
        a[i % bytes] = uint8_t(i);
        memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

struct Screen {
    std::vector<uint8_t> buf;
    std::vector<uint8_t> icon;
    lv_image_dsc_t icon_dsc{};
    lv_display_t* disp;
    // The buffer holds one whole frame: 160x80 in L8 takes 12800 bytes, 72x16 in RGB888 takes
    // 3456.
    Screen(int32_t w, int32_t h, lv_color_format_t cf) : buf(size_t(w) * h * lv_color_format_get_size(cf)) {
        disp = lv_display_create(w, h);
        lv_display_set_flush_cb(disp, flush);
        lv_display_set_color_format(disp, cf);
        // LVGL draws straight into `buf`, so the vector must keep its size and address while the
        // display exists. The colour format is set first because the buffer layout depends on it.
        lv_display_set_buffers(disp, buf.data(), nullptr, uint32_t(buf.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_display_set_default(disp);
        // An RGB888 icon, as the status and header images are.
        icon.resize(16 * 16 * 3);
        for(size_t i = 0; i < icon.size(); i++) icon[i] = uint8_t(i * 7);
        // The stride of 48 is 16 pixels of 3 bytes.
        icon_dsc.header = {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_RGB888, 0, 16, 16, 48, 0};
        icon_dsc.data = icon.data();
        icon_dsc.data_size = uint32_t(icon.size());
    }
    // The body runs before the members are destroyed, so the display goes while its frame buffer
    // and icon still exist.
    ~Screen() { lv_display_delete(disp); }
    lv_obj_t* scr() { return lv_display_get_screen_active(disp); }
    void bar(int32_t x, int32_t y, int32_t w, int32_t h) {
        lv_obj_t* b = lv_bar_create(scr());
        lv_obj_set_pos(b, x, y);
        lv_obj_set_size(b, w, h);
        // With the default range of 0 to 100 this fills about 54 pixels of a 90 pixel bar. No
        // animation means that each redraw shows the same state.
        lv_bar_set_value(b, 60, LV_ANIM_OFF);
        lv_obj_set_style_bg_opa(b, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(b, lv_color_make(74, 0, 0), 0);
        lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_INDICATOR);
        lv_obj_set_style_bg_color(b, lv_color_hex(0x910000), LV_PART_INDICATOR);
        lv_obj_set_style_bg_grad_color(b, lv_color_make(255, 32, 32), LV_PART_INDICATOR);
        lv_obj_set_style_bg_grad_dir(b, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    }
    void label(const char* text, int32_t x, int32_t y) {
        lv_obj_t* l = lv_label_create(scr());
        lv_label_set_text(l, text);
        lv_obj_set_style_text_color(l, lv_color_white(), 0);
        lv_obj_set_pos(l, x, y);
    }
    void image(int32_t x, int32_t y) {
        lv_obj_t* i = lv_image_create(scr());
        // LVGL keeps this pointer, not a copy, so the descriptor must outlive the image object.
        lv_image_set_src(i, &icon_dsc);
        lv_obj_set_pos(i, x, y);
    }
};

void run(benchmark::State& state, Screen& s) {
    lv_obj_set_style_bg_opa(s.scr(), LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(s.scr(), lv_color_black(), 0);
    // A first refresh outside the timing takes the initial layout and drawing out of the result.
    lv_refr_now(s.disp);
    double copy = memcpy_ns(s.buf.size());
    auto t0 = std::chrono::steady_clock::now();
    for(auto _ : state) {
        // Without this nothing would be dirty and the refresh would draw nothing.
        lv_obj_invalidate(s.scr());
        lv_refr_now(s.disp);
        benchmark::DoNotOptimize(s.buf.data());
    }
    double redraw = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    double(state.iterations());
    state.counters["memcpy_ns"] = copy;
    state.counters["x_memcpy"] = redraw / copy;
    // 16 ms is 16e6 ns, so a redraw of 4e6 ns gives 25 percent.
    state.counters["pct_of_16ms"] = redraw / 16e6 * 100.0;
}

void BM_Redraw_Back_160x80_L8(benchmark::State& state) {
    Screen s(160, 80, LV_COLOR_FORMAT_L8);
    s.label("SETTINGS", 4, 2);
    s.label("SOUND", 12, 16);
    s.label("BRIGHTNESS", 12, 28);
    s.label("APPS DEBUG", 12, 40);
    s.label("12:34", 100, 64);
    s.image(140, 4);
    s.bar(148, 60, 10, 16);
    s.bar(4, 70, 90, 6);
    run(state, s);
}

void BM_Redraw_Front_72x16_RGB888(benchmark::State& state) {
    Screen s(72, 16, LV_COLOR_FORMAT_RGB888);
    s.label("12:34", 2, 2);
    s.image(52, 0);
    s.bar(1, 15, 70, 1);
    run(state, s);
}

BENCHMARK(BM_Redraw_Back_160x80_L8);
BENCHMARK(BM_Redraw_Front_72x16_RGB888);

}  // namespace

int main(int argc, char** argv) {
    // Must come before the benchmarks, since each creates its own display.
    lv_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
