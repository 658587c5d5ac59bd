// The "/api" row: access and version checks at header time, then the API sub-table.
#include <cstdlib>

#include "http_api.h"
#include "http_api_modules.h"

#include <cstring>

#include "lwip/netif.h"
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
    {.uri = "ble",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_ble_alloc, http_api_ble_free, http_api_ble_callback, nullptr}},
};

bool is_options(const mg_http_message* msg) {
    return mg_strcmp(msg->method, mg_str("OPTIONS")) == 0;
}

void log_request(const mg_http_message* msg, const TavoString* path) {
    TAVO_LOG_D(kTag, "%.*s %.*s", static_cast<int>(msg->method.len), msg->method.buf, static_cast<int>(msg->uri.len),
        msg->uri.buf);
    // The access route's query may carry the key.
    if(msg->query.len > 0 && tavo_string_cmp_str(path, "access") != 0) {
        TAVO_LOG_D(kTag, "Query %.*s", static_cast<int>(msg->query.len), msg->query.buf);
    }
}

// A peer of the USB network: the connection's local address is the USB interface's own (the
// input filter lets packets for it in only through that interface) and the peer holds a lease.
bool is_usb_peer(mg_connection* conn) {
    if(conn->loc.is_ip6 || !tavo_record_exists(RECORD_USB_NETWORK)) return false;
    auto* usb = static_cast<UsbNetwork*>(tavo_record_open(RECORD_USB_NETWORK));
    bool usb_peer = false;
    if(usb->netif != nullptr) {
        const ip4_addr_t* own = netif_ip4_addr(usb->netif);
        usb_peer = !ip4_addr_isany(own) && memcmp(conn->loc.ip, &own->addr, 4) == 0 &&
                   usb_network_is_dhcp_addr(usb, conn->rem.ip);
    }
    tavo_record_close(RECORD_USB_NETWORK);
    return usb_peer;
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

bool http_api_is_access_allowed(ApiRootCtx* ctx, mg_connection* conn, mg_http_message* msg) {
    if(is_usb_peer(conn)) return true;
    if(ctx->access_mode == ApiAccessEnabled) return true;
    if(ctx->access_mode != ApiAccessKeyRequired) return false;
    struct mg_str* token = mg_http_get_header(msg, "X-API-Token");
    return token != nullptr && http_api_key_matches(ctx->access_key, token->buf, token->len);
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
    if(!http_api_is_access_allowed(ctx, conn, msg)) {
        http_reply_error_and_end(conn, msg, 403, "Forbidden");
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
    return http_handle_request(path, &ctx->handlers, conn, msg);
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
