// "WebSrv": the manager's thread, the root table, the event handler and the slow-client rules.
#include "web_server.h"

#include "http_api/http_api.h"
#include "http_websocket.h"
#include "memmgr.h"
#include "network.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"

namespace {

constexpr char kTag[] = "WebSrv";
constexpr uint32_t kHeadTimeoutMs = 10000;  // request line and headers
constexpr uint32_t kIdleTimeoutMs = 60000;  // no traffic either way
// The connections' buffers together may take this share of the heap, and only while the
// largest free block keeps the reserve for the rest of the system.
constexpr size_t kBufferShareDivisor = 4;
constexpr size_t kHeapReserve = 64 * 1024;

struct WebServer {
    HttpHandlersList handlers;
    mg_mgr mgr;
};

WebServer web_server{};

const HttpHandler handlers_root[] = {
    {.uri = "/api",
        .method = "*",
        .type = HttpHandlerCustom,
        .custom = {http_api_root_alloc, http_api_root_free, http_api_root_callback, http_api_root_hdr_callback}},
    {.uri = "/api",
        .method = "OPTIONS",
        .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, http_api_options_callback, nullptr}},
    {.uri = "/ws_test",
        .method = "GET",
        .type = HttpHandlerCustom,
        .custom = {http_websocket_alloc, http_websocket_free, http_websocket_callback, nullptr}},
    {.uri = "", .method = "GET", .type = HttpHandlerDir, .file = {"/assets/www/", nullptr, HTTP_CORS_HEADERS}},
};

uint32_t now_ms() {
    return static_cast<uint32_t>(mg_millis());
}

TavoString* path_of(const mg_http_message* msg) {
    return tavo_string_alloc_printf("%.*s", static_cast<int>(msg->uri.len), msg->uri.buf);
}

// A route that owns the byte stream (upload) or a WebSocket: only the idle rule applies.
bool taken_over(mg_connection* conn) {
    return conn->is_websocket || http_connection_context(conn)->raw.on_data != nullptr;
}

void check_timeouts(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    uint32_t now = now_ms();
    if(now - cc->active_at > kIdleTimeoutMs) {
        TAVO_LOG_D(kTag, "%lu idle, closed", conn->id);
        conn->is_closing = 1;
    } else if(cc->head_pending && !taken_over(conn) && !conn->is_draining && now - cc->head_since > kHeadTimeoutMs) {
        TAVO_LOG_D(kTag, "%lu head not complete in time, closed", conn->id);
        mg_http_reply(conn, 408, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, "Request Timeout");
        conn->recv.len = 0;
        conn->pfn = nullptr;
        conn->is_draining = 1;
    }
}

void on_read(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    cc->active_at = now_ms();
    if(conn->is_websocket) return;
    if(cc->raw.on_data != nullptr) return cc->raw.on_data(conn, &conn->recv);
    if(!cc->head_pending && !cc->in_body && conn->recv.len > 0) {
        cc->head_pending = true;
        cc->head_since = cc->active_at;
    }
}

void on_headers(mg_connection* conn, mg_http_message* msg) {
    ConnectionContext* cc = http_connection_context(conn);
    cc->head_pending = false;
    cc->in_body = true;
    TavoString* path = path_of(msg);
    http_handle_headers(path, &web_server.handlers, conn, msg);
    tavo_string_free(path);
}

void on_message(mg_connection* conn, mg_http_message* msg) {
    ConnectionContext* cc = http_connection_context(conn);
    cc->in_body = false;
    if(cc->raw.on_data != nullptr) return;
    TavoString* path = path_of(msg);
    if(!http_handle_request(path, &web_server.handlers, conn, msg)) {
        mg_http_reply(conn, 400, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, "Bad Request");
    }
    tavo_string_free(path);
}

void configure_memory() {
    mg_mem_config config{};
    config.try_alloc = memmgr_try_alloc;
    config.largest_free = memmgr_heap_get_max_free_block;
    config.budget = memmgr_get_total_heap() / kBufferShareDivisor;
    config.reserve = kHeapReserve;
    mg_mem_configure(&config);
}

}  // namespace

extern "C" {

void http_reply_error_and_end(mg_connection* conn, mg_http_message* msg, int code, const char* error) {
    mg_http_reply(conn, code, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, error);
    mg_iobuf_del(&conn->recv, 0, msg->head.len);
    conn->pfn = nullptr;
    conn->is_draining = 1;
}

void http_event_handler(mg_connection* conn, int ev, void* ev_data) {
    ConnectionContext* cc = http_connection_context(conn);
    switch(ev) {
    case MG_EV_ACCEPT:
        cc->active_at = cc->head_since = now_ms();
        cc->head_pending = true;
        break;
    case MG_EV_POLL:
        if(!conn->is_listening) check_timeouts(conn);
        break;
    case MG_EV_READ:
        on_read(conn);
        break;
    case MG_EV_WRITE:
        cc->active_at = now_ms();
        break;
    case MG_EV_CLOSE:
        if(cc->on_close != nullptr) cc->on_close(conn);
        break;
    case MG_EV_HTTP_HDRS:
        on_headers(conn, static_cast<mg_http_message*>(ev_data));
        break;
    case MG_EV_HTTP_MSG:
        on_message(conn, static_cast<mg_http_message*>(ev_data));
        break;
    case MG_EV_WS_OPEN:
        if(cc->ws.on_open != nullptr) cc->ws.on_open(conn);
        break;
    case MG_EV_WS_MSG:
    case MG_EV_WS_CTL:
        if(cc->ws.on_message != nullptr) cc->ws.on_message(conn, static_cast<mg_ws_message*>(ev_data));
        break;
    case MG_EV_WAKEUP:
        if(cc->on_wakeup != nullptr) {
            auto* data = static_cast<struct mg_str*>(ev_data);
            cc->on_wakeup(conn, data->buf, data->len);
        }
        break;
    default:
        break;
    }
}

mg_mgr* web_srv_get_mgr(void) {
    return &web_server.mgr;
}

int32_t web_srv_start(void*) {
    void* network = tavo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    configure_memory();
    mg_log_set(MG_LL_INFO);
    mg_mgr_init(&web_server.mgr);
    if(!mg_wakeup_init(&web_server.mgr)) TAVO_LOG_E(kTag, "no wake-up socket");
    web_server.handlers.head = nullptr;
    http_handlers_add_table(&web_server.handlers, handlers_root, sizeof(handlers_root) / sizeof(handlers_root[0]));
    if(mg_http_listen(&web_server.mgr, "http://0.0.0.0", http_event_handler, &web_server) == nullptr) {
        TAVO_LOG_E(kTag, "cannot listen on port 80");
    }
    for(;;) mg_mgr_poll(&web_server.mgr, 1000);
}

}  // extern "C"
