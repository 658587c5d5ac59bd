/*
 * Runs LVGL on a clock that the tests move by hand. The environment registered with GoogleTest
 * initialises the library before the first test and makes its tick callback read the shared
 * counter. A Display renders straight into its own full-size buffer, and the flush callback
 * records the area and reports ready at once, so no refresh waits for a panel.
 */
#include "lvgl_test.h"

namespace lvtest {

uint32_t tick;

// Single steps let a timer fire at its own due tick instead of late, at the end of the span.
void advance(uint32_t ms) {
    for(uint32_t i = 0; i < ms; i++) {
        tick++;
        lv_timer_handler();
    }
}

namespace {

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        lv_init();
        lv_tick_set_cb([] { return tick; });
        lv_host_fs_register('C');
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

void flush_cb(lv_display_t* d, const lv_area_t* area, uint8_t*) {
    static_cast<Display*>(lv_display_get_user_data(d))->flushes.push_back(*area);
    lv_display_flush_ready(d);
}

}  // namespace

Display::Display(int32_t w, int32_t h, lv_color_format_t cf) {
    disp = lv_display_create(w, h);
    lv_display_set_user_data(disp, this);
    lv_display_set_flush_cb(disp, flush_cb);
    lv_display_set_color_format(disp, cf);
    buf.resize(size_t(w) * h * lv_color_format_get_size(cf));
    lv_display_set_buffers(disp, buf.data(), nullptr, uint32_t(buf.size()), LV_DISPLAY_RENDER_MODE_DIRECT);
}

Display::~Display() {
    lv_display_delete(disp);
}

const uint8_t* Display::px(int32_t x, int32_t y) const {
    return static_cast<const uint8_t*>(lv_draw_buf_goto_xy(lv_display_get_buf_active(disp), x, y));
}

void Display::refresh() {
    lv_refr_now(disp);
}

void Lvgl::TearDown() {
    lv_anim_delete_all();
    lv_host_set_largest_free(size_t(1) << 30);
    lv_host_fs_files().clear();
}

}  // namespace lvtest
