// Route tables: lists of instances walked in table order, prefixes cut level by level.
#include <cstdlib>
#include <cstring>

#include "web_server.h"

namespace {

// Finds the handler for a request by path prefix and method and hands it the rest of the path.
// http_handle_headers and http_handle_request share one walk over a list, the first for on_headers
// callbacks, the second for on_request callbacks and static files. A callback may pass the
// shortened path to a list of its own, as the Wi-Fi module does, and so routes nest.
bool method_matches(const HttpHandler* handler, const mg_http_message* msg) {
    return mg_match(msg->method, mg_str(handler->method), nullptr);
}

// The request path below the row's prefix, without one leading "/".
TavoString* rest_of(const TavoString* path, const char* prefix) {
    // With prefix "wifi", "wifi/networks" gives "networks", and both "wifi" and "wifi/" give an
    // empty string. The caller frees the copy.
    TavoString* rest = tavo_string_alloc_set(path);
    tavo_string_right(rest, strlen(prefix));
    if(!tavo_string_empty(rest) && tavo_string_get_char(rest, 0) == '/') tavo_string_right(rest, 1);
    return rest;
}

void serve_static(const HttpHandler* handler, mg_connection* conn, mg_http_message* msg) {
    mg_http_serve_opts opts{};
    opts.extra_headers = handler->file.extra_headers;
    opts.mime_types = handler->file.mime_types_custom;
    opts.fs = http_fs_get();
    if(handler->type == HttpHandlerFile) return mg_http_serve_file(conn, msg, handler->file.path, &opts);
    opts.root_dir = handler->file.path;
    mg_http_serve_dir(conn, msg, &opts);
}

// One walk for both dispatchers; `headers` picks the callback and which rows take part.
bool dispatch(TavoString* path, HttpHandlersList* list, mg_connection* conn, mg_http_message* msg, bool headers) {
    for(HttpHandlerInstance* item = list->head; item != nullptr; item = item->next) {
        const HttpHandler* handler = item->handler;
        // The first row that takes the request wins, so a specific row must stand before a broader
        // one.
        if(!http_path_has_prefix(tavo_string_get_cstr(path), handler->uri) || !method_matches(handler, msg)) continue;
        if(handler->type != HttpHandlerCustom) {
            if(headers) continue;
            serve_static(handler, conn, msg);
            return true;
        }
        HttpHandlerCallback callback = headers ? handler->custom.on_headers : handler->custom.on_request;
        if(callback == nullptr) continue;
        TavoString* rest = rest_of(path, handler->uri);
        bool taken = callback(rest, conn, msg, item->context);
        tavo_string_free(rest);
        // A callback that declines does not end the walk; later rows still get their chance.
        if(taken) return true;
    }
    return false;
}

}  // namespace

extern "C" {

bool http_path_has_prefix(const char* path, const char* prefix) {
    size_t n = strlen(prefix);
    if(strncmp(path, prefix, n) != 0) return false;
    // The prefix must end at a component: "wifi" fits "wifi/status" but not "wifix". An empty
    // prefix fits any path.
    return n == 0 || path[n] == '\0' || path[n] == '/';
}

bool http_websocket_is_handshake(TavoString* path, mg_http_message* msg) {
    return tavo_string_empty(path) && mg_http_get_header(msg, "Sec-WebSocket-Key") != nullptr;
}

void http_websocket_refuse(mg_connection* conn, int code, const char* error) {
    mg_http_reply(conn, code, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_ERROR, error);
    conn->is_draining = 1;
}

void http_websocket_take_over(mg_connection* conn, mg_http_message* msg, const HttpWebSocketHandlers* handlers,
    void* context) {
    ConnectionContext* cc = http_connection_context(conn);
    // Set before the upgrade so that the callbacks are in place when the socket opens.
    cc->ws.on_open = handlers->on_open;
    cc->ws.on_message = handlers->on_message;
    cc->on_close = handlers->on_close;
    cc->on_wakeup = handlers->on_wakeup;
    cc->context = context;
    mg_ws_upgrade(conn, msg, nullptr);
}

void http_handler_add(HttpHandlersList* list, const HttpHandler* handler) {
    auto* item = static_cast<HttpHandlerInstance*>(malloc(sizeof(HttpHandlerInstance)));
    // Only the pointer is kept, so the row must outlive the list.
    item->handler = handler;
    item->context = nullptr;
    if(handler->type == HttpHandlerCustom && handler->custom.ctx_alloc != nullptr) {
        item->context = handler->custom.ctx_alloc();
    }
    item->next = list->head;
    list->head = item;
}

void http_handlers_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count) {
    // Adding puts a row at the head, so the table goes in backwards: rows A, B, C are added as C,
    // B, A and walked as A, B, C.
    for(size_t i = count; i > 0; i--) http_handler_add(list, &table[i - 1]);
}

bool http_handle_request(TavoString* path, HttpHandlersList* list, mg_connection* conn, mg_http_message* msg) {
    return dispatch(path, list, conn, msg, false);
}

bool http_handle_headers(TavoString* path, HttpHandlersList* list, mg_connection* conn, mg_http_message* msg) {
    return dispatch(path, list, conn, msg, true);
}

}  // extern "C"
