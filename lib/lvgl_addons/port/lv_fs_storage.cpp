/*
 * Connects LVGL's file-system interface to the storage service. Registration fills one global
 * driver whose `user_data` carries the opened storage record; the open callbacks take it from
 * there and hand LVGL a `File` as the opaque handle that later callbacks cast back. Files and
 * directories both use that handle type, and each successful open needs its matching close, which
 * also frees the handle. Paths are checked against a list of roots at open time only, so later
 * calls work on the handle alone.
 */
#include "lv_fs_storage.h"

#include <cstring>
#include <string_view>

#include "storage.h"
#include "tavo_log.h"
#include "tavo_record.h"

#define TAG "LvStorage"

lv_fs_drv_t lv_storage_fs_driver;

namespace {

constexpr std::string_view lv_storage_roots[] = {"/ext", "/bkp", "/data", "/assets"};

Storage* storage_of(lv_fs_drv_t* drv) {
    return static_cast<Storage*>(drv->user_data);
}

File* file_of(void* file_p) {
    return static_cast<File*>(file_p);
}

bool root_is_allowed(std::string_view path) {
    for(std::string_view root : lv_storage_roots) {
        // The character after the root must end the path or be a slash: "/ext" and "/ext/a" pass,
        // "/extra" does not. It is read only when the path is longer than the root, so the index
        // stays inside the view.
        if(path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '/')) {
            return true;
        }
    }
    return false;
}

void* lv_storage_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    if(!lv_storage_path_is_allowed(path)) {
        TAVO_LOG_W(TAG, "Refused path %s", path ? path : "(null)");
        return nullptr;
    }
    File* file = storage_file_alloc(storage_of(drv));
    // Write-only requests also get read-write access. The open mode asks for an existing file, so
    // LVGL cannot create one through this drive.
    const FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        // LVGL gets no handle after a failed open and so will not call close; the handle has to be
        // freed here.
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t lv_storage_close(lv_fs_drv_t*, void* file_p) {
    File* file = file_of(file_p);
    const bool closed = storage_file_close(file);
    // Freed even when the close failed, so the handle is gone whatever the result and must not be
    // closed again.
    storage_file_free(file);
    return closed ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

// A short count is the end of the file; an error of the handle is a failure.
lv_fs_res_t lv_storage_read(lv_fs_drv_t*, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    File* file = file_of(file_p);
    *br = static_cast<uint32_t>(storage_file_read(file, buf, btr));
    return storage_file_get_error(file) == FSE_OK ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t lv_storage_write(lv_fs_drv_t*, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    File* file = file_of(file_p);
    *bw = static_cast<uint32_t>(storage_file_write(file, buf, btw));
    // Unlike a read, a short write counts as a failure even if the handle reports no error.
    return storage_file_get_error(file) == FSE_OK && *bw == btw ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t lv_storage_seek(lv_fs_drv_t*, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    File* file = file_of(file_p);
    uint64_t offset = 0;
    switch(whence) {
        case LV_FS_SEEK_SET: offset = pos; break;
        case LV_FS_SEEK_CUR: offset = storage_file_tell(file) + pos; break;
        // `pos` is unsigned and counts back from the end: with 100 bytes, 10 gives offset 90, and
        // 150 stops at 0 instead of wrapping.
        case LV_FS_SEEK_END: {
            const uint64_t size = storage_file_size(file);
            offset = pos <= size ? size - pos : 0;
            break;
        }
        default: offset = 0; break;
    }
    // The storage seek takes 32 bits; a larger offset is refused rather than cut to a wrong
    // position.
    if(offset > UINT32_MAX) return LV_FS_RES_INV_PARAM;
    return storage_file_seek(file, static_cast<uint32_t>(offset), true) ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t lv_storage_tell(lv_fs_drv_t*, void* file_p, uint32_t* pos_p) {
    *pos_p = static_cast<uint32_t>(storage_file_tell(file_of(file_p)));
    return LV_FS_RES_OK;
}

void* lv_storage_dir_open(lv_fs_drv_t* drv, const char* path) {
    if(!lv_storage_path_is_allowed(path)) {
        TAVO_LOG_W(TAG, "Refused path %s", path ? path : "(null)");
        return nullptr;
    }
    File* dir = storage_file_alloc(storage_of(drv));
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

// The name is cut to the caller's buffer; past the last entry it is empty.
lv_fs_res_t lv_storage_dir_read(lv_fs_drv_t*, void* rddir_p, char* fn, uint32_t fn_len) {
    if(fn == nullptr || fn_len == 0) return LV_FS_RES_INV_PARAM;
    File* dir = file_of(rddir_p);
    // The storage call takes a 16-bit length. A plain cast would turn 65536 into 0 and make
    // `length - 1` index outside the buffer; the clamp gives 65535.
    const uint16_t length = fn_len > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(fn_len);
    fn[0] = '\0';
    if(storage_dir_read(dir, nullptr, fn, length)) {
        fn[length - 1] = '\0';
        return LV_FS_RES_OK;
    }
    // Clears whatever the failed read may have left, since an empty name with an OK result is how
    // LVGL sees the end of the directory. FSE_NOT_EXIST marks that end; other errors are passed on
    // as failures.
    fn[0] = '\0';
    return storage_file_get_error(dir) == FSE_NOT_EXIST ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

lv_fs_res_t lv_storage_dir_close(lv_fs_drv_t*, void* rddir_p) {
    File* dir = file_of(rddir_p);
    const bool closed = storage_dir_close(dir);
    storage_file_free(dir);
    return closed ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

} // namespace

// "." and ".." steps are refused by the storage service itself.
bool lv_storage_path_is_allowed(const char* path) {
    return path != nullptr && root_is_allowed(path);
}

void lv_storage_driver_init(void) {
    lv_fs_drv_init(&lv_storage_fs_driver);
    lv_storage_fs_driver.letter = 'C';
    lv_storage_fs_driver.cache_size = 0;
    lv_storage_fs_driver.ready_cb = nullptr;
    lv_storage_fs_driver.open_cb = lv_storage_open;
    lv_storage_fs_driver.close_cb = lv_storage_close;
    lv_storage_fs_driver.read_cb = lv_storage_read;
    lv_storage_fs_driver.write_cb = lv_storage_write;
    lv_storage_fs_driver.seek_cb = lv_storage_seek;
    lv_storage_fs_driver.tell_cb = lv_storage_tell;
    lv_storage_fs_driver.dir_open_cb = lv_storage_dir_open;
    lv_storage_fs_driver.dir_read_cb = lv_storage_dir_read;
    lv_storage_fs_driver.dir_close_cb = lv_storage_dir_close;
    // The record must be in place before the drive is registered, because the open callbacks use
    // `user_data` without a check.
    lv_storage_fs_driver.user_data = tavo_record_open(RECORD_STORAGE);
    lv_fs_drv_register(&lv_storage_fs_driver);
}
