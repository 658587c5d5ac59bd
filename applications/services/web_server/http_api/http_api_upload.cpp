// Streamed uploads: the body goes to a side file as it arrives and takes the target's name only
// when it came whole, so a dropped connection keeps the old file and leaves no partial one.
#include "http_api_upload.h"

#include <cstdlib>
#include <cstring>

#include "memmgr.h"
#include "storage.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "toolbox/path.h"

namespace {

constexpr char kExtRoot[] = "/ext";
constexpr size_t kExtRootLen = sizeof(kExtRoot) - 1;

struct UploadClientCtx {
    size_t length;  // the whole body's
    size_t len_remain;
    void* file;
    const char* tag;
    TavoString* path;
    TavoString* part;
};

bool component_valid(const char* begin, size_t len) {
    if(len == 0 || (len == 1 && begin[0] == '.') || (len == 2 && begin[0] == '.' && begin[1] == '.')) return false;
    for(size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(begin[i]);
        if(c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    return true;
}

bool free_space_holds(size_t len) {
    uint64_t total = 0, free_space = 0;
    bool read_only = false;
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    FS_Error error = storage_common_fs_info(storage, kExtRoot, &total, &free_space, &read_only);
    tavo_record_close(RECORD_STORAGE);
    return error == FSE_OK && !read_only && len <= free_space;
}

void drop_part(UploadClientCtx* upload) {
    if(upload->file != nullptr) {
        http_fs_get()->cl(upload->file);
        upload->file = nullptr;
    }
    http_fs_get()->rm(tavo_string_get_cstr(upload->part));
}

bool part_is_whole(Storage* storage, const UploadClientCtx* upload) {
    FileInfo info{};
    return storage_common_stat(storage, tavo_string_get_cstr(upload->part), &info) == FSE_OK &&
           !file_info_is_dir(&info) && info.size == upload->length;
}

// The whole side file takes the target's place in one step. A replace cut short after the old
// file went leaves the new one whole beside its name: it is finished (once) rather than lost.
FS_Error replace_target(Storage* storage, const UploadClientCtx* upload) {
    const char* part = tavo_string_get_cstr(upload->part);
    const char* path = tavo_string_get_cstr(upload->path);
    if(!part_is_whole(storage, upload)) return FSE_INTERNAL;
    FS_Error error = storage_common_replace(storage, part, path);
    if(error == FSE_OK) return FSE_OK;
    TAVO_LOG_E(upload->tag, "Failed to replace %s: %s", path, storage_error_get_desc(error));
    if(!storage_common_exists(storage, path) && part_is_whole(storage, upload)) {
        error = storage_common_replace(storage, part, path);
    }
    return error;
}

// Success only once the file is whole under its name: written, closed and renamed without an
// error. On any other end the old file stays (and the side file goes).
bool commit_part(UploadClientCtx* upload) {
    const bool closed = http_fs_close(upload->file);
    upload->file = nullptr;
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    FS_Error error = closed ? replace_target(storage, upload) : FSE_INTERNAL;
    if(error != FSE_OK) {
        TAVO_LOG_E(upload->tag, "%s not stored: %s", tavo_string_get_cstr(upload->path),
            closed ? storage_error_get_desc(error) : "the card did not take its end");
        // The new file whole beside a name the replace emptied is all there is of either: kept.
        if(storage_common_exists(storage, tavo_string_get_cstr(upload->path)) || !part_is_whole(storage, upload)) {
            storage_common_remove(storage, tavo_string_get_cstr(upload->part));
        }
    }
    tavo_record_close(RECORD_STORAGE);
    return error == FSE_OK;
}

void reply_error(mg_connection* conn, const char* error) {
    mg_http_reply(conn, 500, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_ERROR, error);
    conn->is_draining = 1;
}

void upload_data_callback(mg_connection* conn, mg_iobuf* recv) {
    auto* upload = static_cast<UploadClientCtx*>(http_connection_context(conn)->context);
    if(recv->len > 0 && upload->file != nullptr) {
        size_t count = recv->len < upload->len_remain ? recv->len : upload->len_remain;
        if(http_fs_get()->wr(upload->file, recv->buf, count) == count) {
            upload->len_remain -= count;
            TAVO_LOG_T(upload->tag, "Wrote %zu bytes to file, remaining %zu bytes", count, upload->len_remain);
        } else {
            TAVO_LOG_E(upload->tag, "Failed to write file chunk");
            drop_part(upload);
            reply_error(conn, "Failed to write file chunk");
        }
    }
    if(upload->len_remain == 0 && upload->file != nullptr) {
        TAVO_LOG_I(upload->tag, "Closing file after upload data");
        if(commit_part(upload)) {
            mg_http_reply(conn, 200, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_OK);
            conn->is_draining = 1;
        } else {
            reply_error(conn, "Failed to write file chunk");
        }
    }
    // Written, beyond the announced length, or the body of a refused upload.
    recv->len = 0;
}

void upload_close_callback(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    auto* upload = static_cast<UploadClientCtx*>(cc->context);
    if(upload->file != nullptr) {
        TAVO_LOG_W(upload->tag, "Connection gone with %zu bytes to come, %s kept", upload->len_remain,
            tavo_string_get_cstr(upload->path));
        drop_part(upload);
    }
    tavo_string_free(upload->path);
    tavo_string_free(upload->part);
    free(upload);
    cc->on_close = nullptr;
    cc->raw.on_data = nullptr;
    cc->context = nullptr;
}

// Removes a stale side file, makes the parent folder (one level) and opens the side file.
void* open_part(const char* path, const char* part) {
    mg_fs* fs = http_fs_get();
    fs->rm(part);
    TavoString* dirname = tavo_string_alloc();
    path_extract_dirname(path, dirname);
    fs->mkd(tavo_string_get_cstr(dirname));
    tavo_string_free(dirname);
    return fs->op(part, MG_FS_WRITE);
}

void take_over(mg_connection* conn, mg_http_message* msg) {
    mg_iobuf_del(&conn->recv, 0, msg->head.len);
    conn->pfn = nullptr;
}

}  // namespace

extern "C" {

bool http_api_ext_path_valid(const char* path) {
    if(strncmp(path, kExtRoot, kExtRootLen) != 0) return false;
    const char* at = path + kExtRootLen;
    if(*at == '\0') return true;
    if(*at != '/') return false;
    while(*at == '/') {
        const char* begin = at + 1;
        const char* end = strchr(begin, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - begin) : strlen(begin);
        if(!component_valid(begin, len)) return false;
        at = begin + len;
    }
    return true;
}

void http_api_upload_refuse(mg_connection* conn, mg_http_message* msg, int code, const char* error) {
    http_reply_error_and_end(conn, msg, code, error);
}

void http_api_upload_start(mg_connection* conn, mg_http_message* msg, const char* path, const char* tag) {
    size_t len = msg->body.len;
    TAVO_LOG_I(tag, "Upload len = %u path = %s", static_cast<unsigned>(len), path);
    auto* upload = static_cast<UploadClientCtx*>(memmgr_try_alloc(sizeof(UploadClientCtx)));
    if(upload == nullptr) return http_api_upload_refuse(conn, msg, 500, "Failed to open file for writing");
    upload->length = len;
    upload->len_remain = len;
    upload->tag = tag;
    upload->path = tavo_string_alloc_set_str(path);
    upload->part = tavo_string_alloc_printf("%s%s", path, STORAGE_PART_SUFFIX);
    ConnectionContext* cc = http_connection_context(conn);
    cc->raw.on_data = upload_data_callback;
    cc->on_close = upload_close_callback;
    cc->context = upload;
    if(!free_space_holds(len)) {
        TAVO_LOG_E(tag, "No room for %u bytes", static_cast<unsigned>(len));
        reply_error(conn, "Failed to write file chunk");
    } else {
        upload->file = open_part(path, tavo_string_get_cstr(upload->part));
        if(upload->file == nullptr) reply_error(conn, "Failed to open file for writing");
    }
    take_over(conn, msg);
    upload_data_callback(conn, &conn->recv);
}

}  // extern "C"
