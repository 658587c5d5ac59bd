// /api/assets: a client's files in its own folder below "/ext/assets", uploaded streamed.
#include <cstdlib>

#include "http_api_modules.h"
#include "http_api_upload.h"
#include "storage.h"
#include "tavo_record.h"

namespace {

// Stores and removes the files of a client below its own folder, named by app_id in the query. An
// upload is taken up by the header callback, before the body has arrived, and handed to
// http_api_upload_start; a deletion goes through the ordinary request callback. Both build the
// full path first and let joined_path_valid judge it before the storage is touched. The two entry
// points at the end walk the same handler list, one for each stage of a request.
constexpr char kTag[] = "HttpAssets";
constexpr char kAssetsRoot[] = "/ext/assets";
constexpr size_t kQueryVarSize = 32;

struct ApiAssetsCtx {
    HttpHandlersList handlers;
};

// The test is made on the joined path and not on the parts, so what app_id and file form together
// is what gets judged.
bool joined_path_valid(const TavoString* path) {
    const char* text = tavo_string_get_cstr(path);
    return mg_path_is_sane(mg_str(text)) && http_api_ext_path_valid(text);
}

// A path with anything left after "upload" is declined with false. In all other cases the request
// is answered or taken over here, so the result is true even for a refusal.
bool api_assets_upload_headers_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char app_id[kQueryVarSize];
    char file[kQueryVarSize];
    if(!http_api_query_var(msg, "app_id", app_id, sizeof(app_id)) ||
        !http_api_query_var(msg, "file", file, sizeof(file))) {
        http_api_upload_refuse(conn, msg, 400, "Bad Request");
        return true;
    }
    TavoString* target = tavo_string_alloc_printf("%s/%s/%s", kAssetsRoot, app_id, file);
    if(joined_path_valid(target)) {
        // Made here, not at server start: the card may not be mounted yet while "WebSrv" starts.
        http_fs_get()->mkd(kAssetsRoot);
        http_api_upload_start(conn, msg, tavo_string_get_cstr(target), kTag);
    } else {
        http_api_upload_refuse(conn, msg, 500, "Failed to open file for writing");
    }
    tavo_string_free(target);
    return true;
}

bool api_assets_delete_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    char app_id[kQueryVarSize];
    bool removed = false;
    if(http_api_query_var(msg, "app_id", app_id, sizeof(app_id))) {
        TavoString* folder = tavo_string_alloc_printf("%s/%s", kAssetsRoot, app_id);
        if(joined_path_valid(folder)) {
            // The record is opened only for a valid path, so its close sits in the same branch.
            removed = storage_simply_remove_recursive(static_cast<Storage*>(tavo_record_open(RECORD_STORAGE)),
                tavo_string_get_cstr(folder));
            tavo_record_close(RECORD_STORAGE);
        }
        tavo_string_free(folder);
    }
    if(removed) {
        http_api_reply_ok(conn);
    } else {
        // A missing app_id, an invalid path and a failed removal all end in this one reply.
        http_api_reply_error(conn, 400, "Bad Request");
    }
    return true;
}

// Both entries share a uri and are told apart by the method. The upload sits in the last slot, for
// headers, and the deletion in the one before it, for whole requests.
const HttpHandler handlers_assets[] = {
    {.uri = "upload", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, nullptr, api_assets_upload_headers_callback}},
    {.uri = "upload", .method = "DELETE", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_assets_delete_callback, nullptr}},
};

}  // namespace

extern "C" {

void* http_api_assets_alloc(void) {
    auto* ctx = static_cast<ApiAssetsCtx*>(malloc(sizeof(ApiAssetsCtx)));
    // malloc leaves the memory unset, and the table is added to this list, so the head must be
    // cleared first.
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, handlers_assets, sizeof(handlers_assets) / sizeof(handlers_assets[0]));
    return ctx;
}

void http_api_assets_free(void* ctx) {
    // The list is part of the context, so its entries have to go before the context itself.
    http_api_list_free(&static_cast<ApiAssetsCtx*>(ctx)->handlers);
    free(ctx);
}

bool http_api_assets_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_request(path, &static_cast<ApiAssetsCtx*>(ctx)->handlers, conn, msg);
}

bool http_api_assets_hdr_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_headers(path, &static_cast<ApiAssetsCtx*>(ctx)->handlers, conn, msg);
}

}  // extern "C"
