// The "/api" row: access and version checks at header time, then the API sub-table.
#include <cstdlib>

#include "http_api.h"
#include "http_api_modules.h"

#include <cstring>

#include "tavo_log.h"

namespace {

constexpr char kTag[] = "HttpApi";

const HttpHandler handlers_api_root[] = {
    {.uri = "version",
        .method = "GET",
        .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, http_api_version_callback, nullptr}},
    {.uri = "assets",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_assets_alloc, http_api_assets_free, http_api_assets_callback, http_api_assets_hdr_callback}},
    {.uri = "storage",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_storage_alloc, http_api_storage_free, http_api_storage_callback,
            http_api_storage_hdr_callback}},
    {.uri = "display",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_display_alloc, http_api_display_free, http_api_display_callback, nullptr}},
    {.uri = "audio",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_audio_alloc, http_api_audio_free, http_api_audio_callback, nullptr}},
    {.uri = "input",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_input_alloc, http_api_input_free, http_api_input_callback, nullptr}},
    {.uri = "status",
        .method = "GET",
        .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, http_api_status_callback, nullptr}},
    {.uri = "wifi",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_wifi_alloc, http_api_wifi_free, http_api_wifi_callback, nullptr}},
    {.uri = "update",
        .method = "POST",
        .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, nullptr, http_api_update_hdr_callback}},
    {.uri = "screen",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, http_api_screen_callback, nullptr}},
    {.uri = "screen/ws",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_screen_ws_alloc, http_api_screen_ws_free, http_api_screen_ws_callback, nullptr}},
    {.uri = "ble",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_ble_alloc, http_api_ble_free, http_api_ble_callback, nullptr}},
};

bool is_options(const mg_http_message* msg) {
    return mg_strcmp(msg->method, mg_str("OPTIONS")) == 0;
}

bool is_safe_method(const mg_http_message* msg) {
    return mg_strcmp(msg->method, mg_str("GET")) == 0 || mg_strcmp(msg->method, mg_str("HEAD")) == 0 ||
           is_options(msg);
}

// "scheme://host[:port]" of an Origin header: the host part, as a Host header names it.
struct mg_str origin_authority(struct mg_str origin) {
    for(size_t i = 0; i + 3 <= origin.len; i++) {
        if(memcmp(origin.buf + i, "://", 3) == 0) return mg_str_n(origin.buf + i + 3, origin.len - i - 3);
    }
    return mg_str_n(nullptr, 0);
}

// A page of another site in the user's browser must not change the device: a request that
// changes state and names an origin other than the host it was sent to is refused. Clients
// that send no Origin (curl, scripts) are not browsers acting for a page.
bool is_cross_site_change(mg_http_message* msg) {
    if(is_safe_method(msg)) return false;
    struct mg_str* origin = mg_http_get_header(msg, "Origin");
    if(origin == nullptr) return false;
    struct mg_str* host = mg_http_get_header(msg, "Host");
    struct mg_str authority = origin_authority(*origin);
    return host == nullptr || authority.len == 0 || mg_strcasecmp(authority, *host) != 0;
}

void log_request(const mg_http_message* msg, const TavoString* path) {
    TAVO_LOG_D(kTag, "%.*s %.*s", static_cast<int>(msg->method.len), msg->method.buf, static_cast<int>(msg->uri.len),
        msg->uri.buf);
    // The access route's query may carry the key.
    if(msg->query.len > 0 && tavo_string_cmp_str(path, "access") != 0) {
        TAVO_LOG_D(kTag, "Query %.*s", static_cast<int>(msg->query.len), msg->query.buf);
    }
}

}  // namespace

extern "C" {

void* http_api_root_alloc(void) {
    auto* ctx = static_cast<ApiRootCtx*>(malloc(sizeof(ApiRootCtx)));
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, handlers_api_root, sizeof(handlers_api_root) / sizeof(handlers_api_root[0]));
    ctx->access_key = tavo_string_alloc();
    http_api_access_load(ctx);
    return ctx;
}

void http_api_root_free(void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    while(HttpHandlerInstance* item = ctx->handlers.head) {
        ctx->handlers.head = item->next;
        if(item->handler->type == HttpHandlerCustom && item->handler->custom.ctx_free != nullptr) {
            item->handler->custom.ctx_free(item->context);
        }
        free(item);
    }
    tavo_string_free(ctx->access_key);
    free(ctx);
}

int http_api_access_refusal(ApiRootCtx* ctx, mg_connection* conn, mg_http_message* msg) {
    if(http_peer_is_usb_client(conn)) return 0;
    if(ctx->access_mode == ApiAccessEnabled) return 0;
    if(ctx->access_mode != ApiAccessKeyRequired) return 403;
    struct mg_str* token = mg_http_get_header(msg, "X-API-Token");
    if(token == nullptr) return 403;
    return http_api_key_check(ctx, &conn->rem, token->buf, token->len);
}

bool http_api_is_version_allowed(mg_connection* conn, mg_http_message* msg) {
    struct mg_str* header = mg_http_get_header(msg, "X-API-Sem-Ver");
    if(header == nullptr) return true;
    struct mg_str major{}, rest{};
    uint8_t number = 0;
    if(!mg_span(*header, &major, &rest, '.') || !mg_str_to_num(major, 10, &number, sizeof(number))) {
        http_reply_error_and_end(conn, msg, 400, "Bad Request");
        return false;
    }
    if(number == 0) return true;
    http_reply_error_and_end(conn, msg, 405, "Incompatible API version");
    return false;
}

bool http_api_root_hdr_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    log_request(msg, path);
    // Preflights carry no token: they are answered by the OPTIONS row, unchecked.
    if(is_options(msg)) return false;
    if(is_cross_site_change(msg)) {
        TAVO_LOG_D(kTag, "Cross-site request refused");
        http_reply_error_and_end(conn, msg, 403, "Forbidden");
        return true;
    }
    if(int code = http_api_access_refusal(ctx, conn, msg); code != 0) {
        http_reply_error_and_end(conn, msg, code, code == 429 ? "Too Many Requests" : "Forbidden");
        return true;
    }
    if(!http_api_is_version_allowed(conn, msg)) return true;
    return http_handle_headers(path, &ctx->handlers, conn, msg);
}

bool http_api_root_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* context) {
    auto* ctx = static_cast<ApiRootCtx*>(context);
    log_request(msg, path);
    if(is_options(msg)) return false;  // before any leaf
    if(tavo_string_cmp_str(path, "access") == 0) return http_api_access_callback(ctx, conn, msg);
    if(http_handle_request(path, &ctx->handlers, conn, msg)) return true;
    // A read of no route under the API is not a page: it gets the API's own JSON error (other
    // methods go on to the server's "Bad Request").
    if(mg_match(msg->method, mg_str("GET"), nullptr) || mg_match(msg->method, mg_str("HEAD"), nullptr)) {
        mg_http_reply(conn, 404, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, "Not Found");
        return true;
    }
    return false;
}

bool http_api_options_callback(TavoString*, mg_connection* conn, mg_http_message*, void*) {
    mg_http_reply(conn, 200, HTTP_CORS_HEADERS, "");
    return true;
}

bool http_api_version_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "{\"api_semver\":\"%u.%u.%u\"}\n", 0u, 0u, 0u);
    return true;
}

}  // extern "C"
