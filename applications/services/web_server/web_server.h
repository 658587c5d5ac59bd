/* The HTTP server "WebSrv": nested route tables over the HTTP layer, on port 80 of every
 * interface. Every route callback runs on the server's thread. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mongoose.h"
#include "tavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

/* Each callback returns true when it took the request; path is the rest of the request path
 * below the row's prefix. */
typedef bool (*HttpHandlerCallback)(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg,
    void* context);

typedef struct {
    const char* uri;    /* path prefix, relative to the table's level; "" matches every path */
    const char* method; /* mg_match glob of the method */
    HttpHandlerType type;
    union {
        struct {
            const char* path; /* file, or the root of a folder */
            const char* mime_types_custom;
            const char* extra_headers;
        } file;
        struct {
            void* (*ctx_alloc)(void);
            void (*ctx_free)(void* context);
            HttpHandlerCallback on_request;
            HttpHandlerCallback on_headers;
        } custom;
    };
} HttpHandler;

typedef struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;
    struct HttpHandlerInstance* next;
} HttpHandlerInstance;

typedef struct {
    HttpHandlerInstance* head;
} HttpHandlersList;

/* The connection's user area: what a route that took a connection over set for it. */
typedef struct {
    union {
        struct {
            void (*on_open)(struct mg_connection* conn);
            void (*on_message)(struct mg_connection* conn, struct mg_ws_message* message);
        } ws;
        struct {
            void (*on_data)(struct mg_connection* conn, struct mg_iobuf* recv);
        } raw;
    };
    void (*on_close)(struct mg_connection* conn);
    void (*on_wakeup)(struct mg_connection* conn, const void* data, size_t len);
    void* context;
    /* the server's own time-outs: when the pending head began, the last traffic either way */
    uint32_t head_since;
    uint32_t active_at;
    bool head_pending;
    bool in_body : 1;
    /* its place is wanted by a waiting peer: the next reply is the last */
    bool last_reply : 1;
    /* a route answers the request later; context is its HttpDeferredReply */
    bool reply_deferred : 1;
} ConnectionContext;

#define HTTP_CORS_HEADERS                                                 \
    "Access-Control-Allow-Origin: *\r\n"                                  \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n" \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_JSON_HEADERS HTTP_CORS_HEADERS "Content-Type: application/json\r\n"
// For a reply after which the server closes the connection: the client then does not send on it.
#define HTTP_JSON_HEADERS_CLOSE HTTP_JSON_HEADERS "Connection: close\r\n"
#define HTTP_BODY_OK "{\"result\":\"OK\"}\n"
#define HTTP_BODY_ERROR "{\"error\":\"%s\"}\n"

#ifdef __cplusplus
static_assert(sizeof(ConnectionContext) <= MG_DATA_SIZE, "the context lives in the connection's user area");
#endif

static inline ConnectionContext* http_connection_context(struct mg_connection* conn) {
    return (ConnectionContext*)conn->data;
}

/* Service entry; never returns. */
int32_t web_srv_start(void* p);

void http_handler_add(HttpHandlersList* list, const HttpHandler* handler);
/* Adds the rows of a table so that the list keeps the table's order. */
void http_handlers_add_table(HttpHandlersList* list, const HttpHandler* table, size_t count);
bool http_handle_request(TavoString* path, HttpHandlersList* list, struct mg_connection* conn,
    struct mg_http_message* msg);
bool http_handle_headers(TavoString* path, HttpHandlersList* list, struct mg_connection* conn,
    struct mg_http_message* msg);
/* Whether path begins with the route prefix at a segment boundary ("/" or the end). */
bool http_path_has_prefix(const char* path, const char* prefix);

/* A peer of the USB network: the connection arrived through the USB interface and the peer
 * holds a lease of its DHCP server. */
bool http_peer_is_usb_client(struct mg_connection* conn);

void http_event_handler(struct mg_connection* conn, int ev, void* ev_data);
struct mg_mgr* web_srv_get_mgr(void);
struct mg_fs* http_fs_get(void);
/* Closes and frees a file of the adapter; false when the close failed (what it held back may not
 * be on the card). */
bool http_fs_close(void* fd);

/* Replies with the JSON headers and the error body, then ends the connection's request
 * parsing (no HTTP_MSG follows) and closes once the reply is out. */
void http_reply_error_and_end(struct mg_connection* conn, struct mg_http_message* msg, int code, const char* error);

/* A reply that waits for work done on another thread, without holding up the server. The route
 * fills `answer` and `release`; the server reads no further request of the connection until
 * `answer` has replied (so replies keep the order of their requests), asks it at every poll and
 * after every http_wake, and then calls `release`; a connection that closes first gets `release`
 * alone. */
typedef struct HttpDeferredReply {
    /* true once it has replied */
    bool (*answer)(struct mg_connection* conn, struct HttpDeferredReply* deferred);
    void (*release)(struct HttpDeferredReply* deferred);
    /* the server's: the request's protocol handler while it waits, and whether the request
     * asked to close after its reply */
    mg_event_handler_t protocol;
    bool close_after;
} HttpDeferredReply;

/* From a route's on_request: the reply to msg comes later through deferred. */
void http_reply_defer(struct mg_connection* conn, struct mg_http_message* msg, HttpDeferredReply* deferred);
/* Any thread prepared for socket calls: the server asks its deferred replies at once. */
void http_wake(void);

/* What a WebSocket route gives a connection it takes over. */
typedef struct {
    void (*on_open)(struct mg_connection* conn);
    void (*on_message)(struct mg_connection* conn, struct mg_ws_message* message);
    void (*on_close)(struct mg_connection* conn);
    void (*on_wakeup)(struct mg_connection* conn, const void* data, size_t len);
} HttpWebSocketHandlers;

/* Whether the request is a WebSocket handshake for the route's own path (nothing below it). */
bool http_websocket_is_handshake(TavoString* path, struct mg_http_message* msg);
/* Refuses a handshake with a JSON error and closes the connection once the reply is out. */
void http_websocket_refuse(struct mg_connection* conn, int code, const char* error);
/* Answers the handshake and hands the connection to the route's handlers. */
void http_websocket_take_over(struct mg_connection* conn, struct mg_http_message* msg,
    const HttpWebSocketHandlers* handlers, void* context);

#ifdef __cplusplus
}
#endif
