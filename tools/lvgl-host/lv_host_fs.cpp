/*
 * Serves byte vectors held in a map as an LVGL drive. fs_open looks up the path and returns a heap
 * cursor, which the read, seek and tell callbacks share and fs_close deletes. The cursor points at
 * the map's own vector, so an entry must not be erased while it is open.
 */
#include "lv_host_fs.h"

#include <algorithm>
#include <cstring>

#include "lvgl.h"

namespace {

struct OpenFile {
    const std::vector<uint8_t>* data;
    uint32_t pos;
};

void* fs_open(lv_fs_drv_t*, const char* path, lv_fs_mode_t) {
    auto& files = lv_host_fs_files();
    auto it = files.find(path);
    return it == files.end() ? nullptr : new OpenFile{&it->second, 0};
}
lv_fs_res_t fs_close(lv_fs_drv_t*, void* f) {
    delete static_cast<OpenFile*>(f);
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_read(lv_fs_drv_t*, void* fp, void* buf, uint32_t btr, uint32_t* br) {
    auto* f = static_cast<OpenFile*>(fp);
    // A seek may have gone past the end: nothing is left there.
    uint32_t size = uint32_t(f->data->size());
    // Near the end the read is cut short: at position 8 of 10 bytes, a request for 16 yields 2.
    // The result is still OK, with the count in br.
    uint32_t n = f->pos < size ? std::min(btr, size - f->pos) : 0;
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
    // Counts back from the end, stopping at the start: 4 in a 10-byte file gives position 6.
    if(whence == LV_FS_SEEK_END) f->pos = pos <= size ? size - pos : 0;
    return LV_FS_RES_OK;
}
lv_fs_res_t fs_tell(lv_fs_drv_t*, void* fp, uint32_t* pos) {
    *pos = static_cast<OpenFile*>(fp)->pos;
    return LV_FS_RES_OK;
}

}  // namespace

std::map<std::string, std::vector<uint8_t>>& lv_host_fs_files() {
    static std::map<std::string, std::vector<uint8_t>> files;
    return files;
}

void lv_host_fs_register(char letter) {
    // Static because LVGL keeps the pointer to the driver after registration.
    static lv_fs_drv_t drv;
    lv_fs_drv_init(&drv);
    drv.letter = letter;
    drv.open_cb = fs_open;
    drv.close_cb = fs_close;
    drv.read_cb = fs_read;
    drv.seek_cb = fs_seek;
    drv.tell_cb = fs_tell;
    lv_fs_drv_register(&drv);
}
