// The "/api" row: access and version checks at header time, then the API sub-table.
#include <cstdio>
#include <cstdlib>

#include "http_api.h"
#include "http_api_modules.h"

#include <cstring>

#include "tavo_log.h"
#include "tavo_record.h"
#include "usb_network.h"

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

// "scheme://host[:port]" of an Origin header: the host part, as a Host header names it.
struct mg_str origin_authority(struct mg_str origin) {
    for(size_t i = 0; i + 3 <= origin.len; i++) {
        if(memcmp(origin.buf + i, "://", 3) == 0) return mg_str_n(origin.buf + i + 3, origin.len - i - 3);
    }
    return mg_str_n(nullptr, 0);
}

// A browser names the page a request comes from; one of another host than the one the request
// was sent to is a page of another site. Clients that send no Origin (curl, scripts) are not
// browsers acting for a page.
bool is_cross_site(mg_http_message* msg) {
    struct mg_str* origin = mg_http_get_header(msg, "Origin");
    if(origin == nullptr) return false;
    struct mg_str* host = mg_http_get_header(msg, "Host");
    struct mg_str authority = origin_authority(*origin);
    return host == nullptr || authority.len == 0 || mg_strcasecmp(authority, *host) != 0;
}

// A Host header without its port: "[v6]:port", "name:port" or "name".
struct mg_str host_without_port(struct mg_str host) {
    if(host.len > 0 && host.buf[0] == '[') {
        const void* end = memchr(host.buf, ']', host.len);
        size_t len = end == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(end) - host.buf) + 1;
        return mg_str_n(host.buf, len);
    }
    const void* colon = memchr(host.buf, ':', host.len);
    return colon == nullptr ? host : mg_str_n(host.buf, static_cast<size_t>(static_cast<const char*>(colon) - host.buf));
}

bool is_own_mdns_name(struct mg_str name) {
    if(!tavo_record_exists(RECORD_USB_NETWORK)) return false;
    tavo_record_open(RECORD_USB_NETWORK);
    TavoString* own = tavo_string_alloc_printf("%s.local", usb_network_settings_get_hostname());
    tavo_record_close(RECORD_USB_NETWORK);
    bool same = mg_strcasecmp(name, mg_str(tavo_string_get_cstr(own))) == 0;
    tavo_string_free(own);
    return same;
}

// A page whose name a rebinding DNS points at the device sends that name as Host: only the
// device's own names are served (HTTP/1.0 clients may send none).
bool is_own_host(mg_http_message* msg) {
    struct mg_str* host = mg_http_get_header(msg, "Host");
    if(host == nullptr) return true;
    struct mg_str name = host_without_port(*host);
    mg_addr literal{};
    return name.len > 0 && (mg_aton(name, &literal) || is_own_mdns_name(name));
}

// Query variables are cut at a NUL when decoded, which would turn "/ext/x%00/../.." into
// "/ext/x": a NUL in the query, raw or encoded, refuses the request.
bool query_has_nul(const mg_http_message* msg) {
    const struct mg_str& q = msg->query;
    if(q.len == 0) return false;
    if(memchr(q.buf, '\0', q.len) != nullptr) return true;
    for(size_t i = 0; i + 2 < q.len; i++) {
        if(q.buf[i] == '%' && q.buf[i + 1] == '0' && q.buf[i + 2] == '0') return true;
    }
    return false;
}

// 0 when a request from a page of another site carries the right key, else its refusal.
int cross_site_refusal(ApiRootCtx* ctx, mg_connection* conn, mg_http_message* msg) {
    struct mg_str* token = mg_http_get_header(msg, "X-API-Token");
    if(token == nullptr) return 403;
    return http_api_key_check(ctx, &conn->rem, token->buf, token->len);
}

void refuse(mg_connection* conn, mg_http_message* msg, int code) {
    if(code != 429) return http_reply_error_and_end(conn, msg, code, code == 400 ? "Bad Request" : "Forbidden");
    // The peer is held off: it learns for how long.
    char headers[sizeof(HTTP_JSON_HEADERS_CLOSE) + 32];
    snprintf(headers, sizeof(headers), "%sRetry-After: %u\r\n", HTTP_JSON_HEADERS_CLOSE,
        static_cast<unsigned>(http_api_key_hold_left_s(&conn->rem)));
    mg_http_reply(conn, 429, headers, HTTP_BODY_ERROR, "Too Many Requests");
    mg_iobuf_del(&conn->recv, 0, msg->head.len);
    conn->pfn = nullptr;
    conn->is_draining = 1;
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
    int code = 0;
    if(!is_own_host(msg)) {
        TAVO_LOG_D(kTag, "Request for another host refused");
        code = 403;
    } else if(query_has_nul(msg)) {
        code = 400;
    } else if(is_cross_site(msg)) {
        code = cross_site_refusal(ctx, conn, msg);
        if(code != 0) TAVO_LOG_D(kTag, "Cross-site request refused");
    }
    if(code == 0) code = http_api_access_refusal(ctx, conn, msg);
    if(code != 0) {
        refuse(conn, msg, code);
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
