// /api/storage: list, read, write (streamed), remove and mkdir anywhere below "/ext".
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "http_api_modules.h"
#include "http_api_upload.h"
#include "storage.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "toolbox/path.h"

namespace {

// Serves file operations on the card through a table of handlers that the alloc function turns
// into a list. A handler declines a path with segments left over, takes its target from the query
// through one shared check, and answers a bad target and a failed operation with the same 400.
// Writing is the exception in timing: it is started from the headers and the upload helper takes
// the body from there. The storage record is opened and closed around each operation, so the
// context holds nothing but the handler list.
constexpr char kTag[] = "HttpStorage";
// The terminator takes one of these bytes, so a target has at most 63 characters.
constexpr size_t kPathVarSize = 64;
constexpr uint16_t kNameMax = 256;       // a long file name whole, never cut
constexpr size_t kListBodyMax = 32 * 1024;  // the reply is built in memory

struct ApiStorageCtx {
    HttpHandlersList handlers;
};

// Each call needs its own storage_close; the helpers below keep the pair inside one function, with
// no return in between.
Storage* storage_open() { return static_cast<Storage*>(tavo_record_open(RECORD_STORAGE)); }
void storage_close() { tavo_record_close(RECORD_STORAGE); }

// The "path" query variable, one trailing "/" removed, below "/ext" and made of plain names.
bool storage_path(mg_http_message* msg, char (&path)[kPathVarSize]) {
    if(!http_api_query_var(msg, "path", path, sizeof(path))) return false;
    size_t len = strlen(path);
    // Trimmed before the checks, so "/ext/" turns into "/ext" and is recognised as the volume
    // root. The length test keeps a lone "/" from becoming an empty string.
    if(len > 1 && path[len - 1] == '/') path[len - 1] = '\0';
    return mg_path_is_sane(mg_str(path)) && http_api_ext_path_valid(path);
}

bool file_exists(const char* path) {
    bool exists = storage_file_exists(storage_open(), path);
    storage_close();
    return exists;
}

bool remove_tree(const char* path) {
    bool removed = storage_simply_remove_recursive(storage_open(), path);
    storage_close();
    return removed;
}

// An exact comparison, which relies on storage_path having removed the trailing slash first.
bool is_volume_root(const char* path) {
    return strcmp(path, "/ext") == 0;
}

void reply_bad_request(mg_connection* conn) {
    http_api_reply_error(conn, 400, "Bad Request");
}

// Runs when the headers are in and the body may still be arriving, so both the refusal and the
// start go through the upload helpers and not through reply_bad_request. The volume root is
// refused because it cannot be the name of a file.
bool api_storage_write_headers_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char target[kPathVarSize];
    if(!storage_path(msg, target) || is_volume_root(target)) {
        http_api_upload_refuse(conn, msg, 400, "Bad Request");
        return true;
    }
    http_api_upload_start(conn, msg, target, kTag);
    return true;
}

// A file name fit for a quoted header value.
void attachment_name(const char* path, TavoString* name) {
    TavoString* full = tavo_string_alloc_set_str(path);
    TavoString* last = tavo_string_alloc();
    path_extract_filename(full, last, false);
    for(size_t i = 0; i < tavo_string_size(last); i++) {
        char c = tavo_string_get_char(last, i);
        // A quote would end the header value early and a backslash would escape the next
        // character, so both are replaced: a"b.txt is offered as a_b.txt.
        tavo_string_push_back(name, c == '"' || c == '\\' ? '_' : c);
    }
    tavo_string_free(last);
    tavo_string_free(full);
}

bool api_storage_read_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char target[kPathVarSize];
    // Checked here so that a missing file gets the same JSON error as a bad path, and not the file
    // server's own answer.
    if(!storage_path(msg, target) || !file_exists(target)) {
        reply_bad_request(conn);
        return true;
    }
    TavoString* name = tavo_string_alloc();
    attachment_name(target, name);
    TavoString* headers = tavo_string_alloc_printf(HTTP_CORS_HEADERS "Content-Disposition: attachment; filename=\"%s\"\r\n",
        tavo_string_get_cstr(name));
    mg_http_serve_opts opts{};
    // The options only borrow this pointer, so headers must stay allocated until
    // mg_http_serve_file has returned.
    opts.extra_headers = tavo_string_get_cstr(headers);
    opts.mime_types = "*=application/octet-stream";
    opts.fs = http_fs_get();
    mg_http_serve_file(conn, msg, target, &opts);
    tavo_string_free(headers);
    tavo_string_free(name);
    return true;
}

bool api_storage_delete_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char target[kPathVarSize];
    // The volume itself is never wiped through here.
    if(storage_path(msg, target) && !is_volume_root(target) && remove_tree(target)) {
        http_api_reply_ok(conn);
    } else {
        reply_bad_request(conn);
    }
    return true;
}

bool api_storage_mkdir_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char target[kPathVarSize];
    // Goes through the web server's file system table, so no storage record is opened here.
    if(storage_path(msg, target) && http_fs_get()->mkd(target)) {
        http_api_reply_ok(conn);
    } else {
        reply_bad_request(conn);
    }
    return true;
}

// Appends text as the inside of a JSON string.
void append_json_escaped(TavoString* out, const char* text) {
    for(const char* at = text; *at != '\0'; at++) {
        // Unsigned, because where char is signed the bytes of a UTF-8 name from 0x80 up would be
        // negative and be taken for control characters below.
        auto c = static_cast<unsigned char>(*at);
        if(c == '"' || c == '\\') {
            tavo_string_push_back(out, '\\');
            tavo_string_push_back(out, static_cast<char>(c));
        } else if(c < 0x20) {
            tavo_string_cat_printf(out, "\\u%04x", c);
        } else {
            tavo_string_push_back(out, static_cast<char>(c));
        }
    }
}

// False when the folder cannot be opened or its listing outgrows the reply's bound.
bool list_folder(const char* target, TavoString* body) {
    // The record stays open while dir is in use. The cleanup at the end therefore runs in reverse
    // order, and a failed open passes through it too, since the loop is merely skipped.
    File* dir = storage_file_alloc(storage_open());
    bool listed = storage_dir_open(dir, target);
    char name[kNameMax];
    FileInfo info{};
    bool first = true;
    while(listed && storage_dir_read(dir, &info, name, sizeof(name))) {
        if(!first) tavo_string_push_back(body, ',');
        first = false;
        // Leaves the name's string open; each branch after the escaped name writes the closing
        // quote itself.
        tavo_string_cat_printf(body, "{\"type\":\"%s\",\"name\":\"", file_info_is_dir(&info) ? "dir" : "file");
        append_json_escaped(body, name);
        if(file_info_is_dir(&info)) {
            tavo_string_cat_str(body, "\"}");
        } else {
            tavo_string_cat_printf(body, "\",\"size\":%" PRIu64 "}", info.size);
        }
        // Tested after an entry is added, so the body may pass the bound by one entry before the
        // loop stops. The caller then answers with an error and not with a shortened list; exactly
        // 32768 bytes still pass.
        if(tavo_string_size(body) > kListBodyMax) {
            TAVO_LOG_W(kTag, "Listing of %s beyond %u bytes", target, static_cast<unsigned>(kListBodyMax));
            listed = false;
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    storage_close();
    return listed;
}

bool api_storage_list_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char target[kPathVarSize];
    // Allocated before the path is checked, so the single free below covers both outcomes. An
    // empty folder leaves it empty and gives "list":[].
    TavoString* body = tavo_string_alloc();
    if(storage_path(msg, target) && list_folder(target, body)) {
        mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"list\":[%s]}\n", tavo_string_get_cstr(body));
    } else {
        reply_bad_request(conn);
    }
    tavo_string_free(body);
    return true;
}

// The slot a function stands in decides when it is called: the third one receives the request, the
// fourth one the headers. Only write uses the fourth, so that its body can be streamed.
const HttpHandler handlers_storage[] = {
    {.uri = "write", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, nullptr, api_storage_write_headers_callback}},
    {.uri = "read", .method = "GET", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_storage_read_callback, nullptr}},
    {.uri = "remove", .method = "DELETE", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_storage_delete_callback, nullptr}},
    {.uri = "mkdir", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_storage_mkdir_callback, nullptr}},
    {.uri = "list", .method = "GET", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_storage_list_callback, nullptr}},
};

}  // namespace

extern "C" {

void* http_api_storage_alloc(void) {
    auto* ctx = static_cast<ApiStorageCtx*>(malloc(sizeof(ApiStorageCtx)));
    // The memory comes raw from malloc, so the list needs an empty head before the table is added
    // to it.
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, handlers_storage, sizeof(handlers_storage) / sizeof(handlers_storage[0]));
    return ctx;
}

void http_api_storage_free(void* ctx) {
    // The list lives inside the context and must be released before the context itself.
    http_api_list_free(&static_cast<ApiStorageCtx*>(ctx)->handlers);
    free(ctx);
}

bool http_api_storage_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_request(path, &static_cast<ApiStorageCtx*>(ctx)->handlers, conn, msg);
}

// The counterpart for the header stage, through which an upload reaches the write handler before
// its body.
bool http_api_storage_hdr_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_headers(path, &static_cast<ApiStorageCtx*>(ctx)->handlers, conn, msg);
}

}  // extern "C"
