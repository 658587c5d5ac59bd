// The static-file adapter: the HTTP layer's file-system table over the storage client.
#include "storage.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "web_server.h"

namespace {

// Lets the HTTP library read and write files through the storage service by way of a table of
// functions. Most entries open the storage record, make their call and close the record again,
// while an open file travels between calls as the opaque fd: fs_open allocates it, reads, writes
// and seeks use it, and closing frees it. The static routes take the table from http_fs_get, and
// the upload code calls its entries directly.
constexpr char kTag[] = "HttpFs";
constexpr uint16_t kNameMax = 255;

Storage* storage_open() { return static_cast<Storage*>(tavo_record_open(RECORD_STORAGE)); }
void storage_close() { tavo_record_close(RECORD_STORAGE); }

// Returns the flag bits, or 0 when the path cannot be read, which the HTTP library takes as not
// found. size and mtime may be null and are left untouched on failure.
int fs_stat(const char* path, size_t* size, time_t* mtime) {
    TAVO_LOG_D(kTag, "fs_stat: %s", path);
    // A folder asked for with its trailing slash is the folder.
    TavoString* name = tavo_string_alloc_set_str(path);
    // "/ext/" becomes "/ext", while a lone "/" is kept, since cutting it would leave an empty
    // path.
    if(tavo_string_size(name) > 1 && tavo_string_end_with_str(name, "/")) {
        tavo_string_left(name, tavo_string_size(name) - 1);
    }
    Storage* storage = storage_open();
    FileInfo info{};
    uint32_t stamp = 0;
    int flags = 0;
    if(storage_common_stat(storage, tavo_string_get_cstr(name), &info) == FSE_OK) {
        if(size != nullptr) *size = static_cast<uint32_t>(info.size);
        storage_common_timestamp(storage, tavo_string_get_cstr(name), &stamp);
        if(mtime != nullptr) *mtime = static_cast<time_t>(stamp);
        flags = MG_FS_READ | MG_FS_WRITE | (file_info_is_dir(&info) ? MG_FS_DIR : 0);
    }
    storage_close();
    tavo_string_free(name);
    return flags;
}

void fs_list(const char* path, void (*fn)(const char*, void*), void* userdata) {
    TAVO_LOG_D(kTag, "fs_list: %s", path);
    Storage* storage = storage_open();
    File* dir = storage_file_alloc(storage);
    if(storage_dir_open(dir, path)) {
        char name[kNameMax];
        FileInfo info{};
        while(storage_dir_read(dir, &info, name, sizeof(name))) fn(name, userdata);
    }
    // Close and free run even when the open failed, so the handle and the record are released on
    // every path.
    storage_dir_close(dir);
    storage_file_free(dir);
    storage_close();
}

void* fs_open(const char* path, int flags) {
    TAVO_LOG_D(kTag, "fs_open: %s (flags: 0x%x)", path, static_cast<unsigned>(flags));
    if(flags & MG_FS_DIR) {
        TAVO_LOG_W(kTag, "TODO: %s MG_FS_DIR", path);
        return nullptr;
    }
    Storage* storage = storage_open();
    File* file = storage_file_alloc(storage);
    bool write = (flags & MG_FS_WRITE) != 0;
    // Writing appends to what the file holds, so a caller that wants a fresh file must remove the
    // old one first, as open_part does for uploads.
    bool opened = storage_file_open(file, path, write ? FSAM_READ_WRITE : FSAM_READ,
        write ? FSOM_OPEN_APPEND : FSOM_OPEN_EXISTING);
    if(!opened) {
        // The handle was allocated before the open and has to be released here; the caller sees
        // just null.
        storage_file_close(file);
        storage_file_free(file);
        file = nullptr;
    }
    storage_close();
    return file;
}

// The table's close returns nothing, so the result is dropped here. Code that must know whether
// the data reached the card calls http_fs_close, as commit_part does.
void fs_close(void* fd) {
    http_fs_close(fd);
}

size_t fs_read(void* fd, void* buf, size_t len) {
    size_t result = storage_file_read(static_cast<File*>(fd), buf, len);
    TAVO_LOG_T(kTag, "fs_read: fd=%p, len=%zu, result=%zu", fd, len, result);
    return result;
}

size_t fs_write(void* fd, const void* buf, size_t len) {
    TAVO_LOG_T(kTag, "fs_write: fd=%p, len=%zu", fd, len);
    // May be less than len on an error; callers compare the two, as the upload does for each
    // chunk.
    size_t result = storage_file_write(static_cast<File*>(fd), buf, len);
    TAVO_LOG_T(kTag, "fs_write: result=%zu", result);
    return result;
}

size_t fs_seek(void* fd, size_t offset) {
    size_t result = storage_file_seek(static_cast<File*>(fd), static_cast<uint32_t>(offset), true);
    TAVO_LOG_D(kTag, "fs_seek: fd=%p, offset=%zu, result=%zu", fd, offset, result);
    return result;
}

bool fs_rename(const char* from, const char* to) {
    TAVO_LOG_D(kTag, "fs_rename: %s -> %s", from, to);
    TAVO_LOG_W(kTag, "TODO: %s", "fs_rename");
    return false;
}

bool fs_remove(const char* path) {
    TAVO_LOG_D(kTag, "fs_remove: %s", path);
    bool done = storage_common_remove(storage_open(), path) == FSE_OK;
    storage_close();
    return done;
}

// False covers any result but FSE_OK. open_part ignores it and relies on the open that follows to
// fail if the folder is really absent.
bool fs_mkdir(const char* path) {
    TAVO_LOG_D(kTag, "fs_mkdir: %s", path);
    FS_Error result = storage_common_mkdir(storage_open(), path);
    storage_close();
    TAVO_LOG_D(kTag, "fs_mkdir: result=%d", static_cast<int>(result));
    return result == FSE_OK;
}

// Filled by position, so the entries must stay in the order of mg_fs's members.
mg_fs mg_fs_zelkora = {fs_stat, fs_list, fs_open, fs_close, fs_read, fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir};

}  // namespace

extern "C" bool http_fs_close(void* fd) {
    TAVO_LOG_D(kTag, "fs_close: fd=%p", fd);
    auto* file = static_cast<File*>(fd);
    // Closing writes what the file still holds back: a failure here is a failed write.
    const bool closed = storage_file_close(file);
    if(!closed) TAVO_LOG_E(kTag, "fs_close: fd=%p failed", fd);
    // The handle is freed even after a failed close, so fd must not be used again whatever the
    // result.
    storage_file_free(file);
    return closed;
}

extern "C" mg_fs* http_fs_get(void) {
    return &mg_fs_zelkora;
}
