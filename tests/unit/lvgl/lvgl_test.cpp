#include "lvgl_test.h"

#include <cstring>

namespace lvtest {

uint32_t tick;

void advance(uint32_t ms) {
    for(uint32_t i = 0; i < ms; i++) {
        tick++;
        lv_timer_handler();
    }
}

std::map<std::string, std::vector<uint8_t>>& files() {
    static std::map<std::string, std::vector<uint8_t>> f;
    return f;
}

namespace {

struct OpenFile {
    const std::vector<uint8_t>* data;
    uint32_t pos;
};

void* fs_open(lv_fs_drv_t*, const char* path, lv_fs_mode_t) {
    auto it = files().find(path);
    return it == files().end() ? nullptr : new OpenFile{&it->second, 0};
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
    if(whence == LV_FS_SEEK_SET) f->pos = pos;
    if(whence == LV_FS_SEEK_CUR) f->pos += pos;
    if(whence == LV_FS_SEEK_END) f->pos = pos <= size ? size - pos : 0;
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_tell(lv_fs_drv_t*, void* fp, uint32_t* pos) {
    *pos = static_cast<OpenFile*>(fp)->pos;
    return LV_FS_RES_OK;
}

lv_fs_drv_t drv;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        lv_init();
        lv_tick_set_cb([] { return tick; });
        lv_fs_drv_init(&drv);
        drv.letter = 'C';
        drv.open_cb = fs_open;
        drv.close_cb = fs_close;
        drv.read_cb = fs_read;
        drv.seek_cb = fs_seek;
        drv.tell_cb = fs_tell;
        lv_fs_drv_register(&drv);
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
    files().clear();
}

}  // namespace lvtest
