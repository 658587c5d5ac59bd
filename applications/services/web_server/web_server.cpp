// "WebSrv": the manager's thread, the root table, the event handler and the slow-client rules.
#include "web_server.h"

#include <cstring>

#include "http_api/http_api.h"
#include "http_websocket.h"
#include "memmgr.h"
#include "network.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "usb_network.h"

namespace {

constexpr char kTag[] = "WebSrv";
constexpr uint32_t kHeadTimeoutMs = 10000;  // request line and headers
constexpr uint32_t kIdleTimeoutMs = 60000;  // no traffic either way
// The connections' buffers together may take this share of the heap, and only while the
// largest free block keeps the reserve for the rest of the system.
constexpr size_t kBufferShareDivisor = 4;
constexpr size_t kHeapReserve = 64 * 1024;
// One peer may hold this share of the connection slots.
constexpr size_t kSlotShareDivisor = 4;
// A place wanted by a waiting peer closes after its next reply, or once no traffic went
// either way for this long.
constexpr uint32_t kReclaimQuietMs = 1000;
constexpr char kLastReplyHeader[] = "Connection: close\r\n";

struct WebServer {
    HttpHandlersList handlers;
    mg_mgr mgr;
    volatile unsigned long listener_id;  // 0 until it listens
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

// Nothing of a request received, nothing of a reply still queued or to come.
bool between_requests(mg_connection* conn) {
    const ConnectionContext* cc = http_connection_context(conn);
    return !cc->head_pending && !cc->in_body && !cc->reply_deferred && conn->recv.len == 0 && conn->send.len == 0 &&
           !conn->is_resp;
}

// A marked connection without traffic: between requests it just closes; a request stalled
// half-way is told; a peer that does not read its replies would never take another. A reply
// still to come ends the connection itself.
void give_place_up(mg_connection* conn) {
    if(http_connection_context(conn)->reply_deferred) return;
    if(between_requests(conn)) {
        conn->is_draining = 1;
    } else if(conn->send.len == 0 && !conn->is_resp) {
        mg_http_reply(conn, 503, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_ERROR, "Service Unavailable");
        conn->recv.len = 0;
        conn->pfn = nullptr;
        conn->is_draining = 1;
    } else {
        conn->is_closing = 1;
    }
}

void check_timeouts(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    uint32_t now = now_ms();
    if(now - cc->active_at > kIdleTimeoutMs) {
        TAVO_LOG_D(kTag, "%lu idle, closed", conn->id);
        conn->is_closing = 1;
    } else if(cc->last_reply && !cc->reply_deferred && now - cc->active_at > kReclaimQuietMs) {
        TAVO_LOG_D(kTag, "%lu quiet, its place given to a waiting peer", conn->id);
        give_place_up(conn);
    } else if(cc->head_pending && !taken_over(conn) && !conn->is_draining && now - cc->head_since > kHeadTimeoutMs) {
        TAVO_LOG_D(kTag, "%lu head not complete in time, closed", conn->id);
        mg_http_reply(conn, 408, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_ERROR, "Request Timeout");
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

bool same_peer(const mg_addr& a, const mg_addr& b) {
    return a.is_ip6 == b.is_ip6 && memcmp(a.ip, b.ip, a.is_ip6 ? 16 : 4) == 0;
}

// The device itself and the PC on its USB cable: no share applies to them.
bool peer_is_own(mg_connection* conn) {
    return (!conn->rem.is_ip6 && conn->rem.ip[0] == 127) || http_peer_is_usb_client(conn);
}

size_t places_of_peer(mg_connection* conn) {
    size_t n = 0;
    for(mg_connection* c = conn->mgr->conns; c != nullptr; c = c->next) n += c->is_accepted && same_peer(c->rem, conn->rem);
    return n;
}

bool reclaimable(mg_connection* conn) {
    return conn->is_accepted && !taken_over(conn) && !conn->is_draining && !conn->is_closing &&
           !http_connection_context(conn)->last_reply;
}

// How much a connection's place is worth keeping, compared with another's: a peer holding
// more places gives first; at equal count the USB client keeps its own; then a connection
// quiet between requests gives before one that is busy, the quietest or else the oldest first.
struct PlaceClaim {
    size_t held;
    bool other_peer;
    bool quiet;
    uint32_t quiet_for;
};

PlaceClaim claim_of(mg_connection* conn, uint32_t now) {
    return {places_of_peer(conn), !peer_is_own(conn), between_requests(conn), now - http_connection_context(conn)->active_at};
}

// Whether `a` gives its place before `b`; equal claims go to the later one in the list, the older.
bool gives_first(const PlaceClaim& a, const PlaceClaim& b) {
    if(a.held != b.held) return a.held > b.held;
    if(a.other_peer != b.other_peer) return a.other_peer;
    if(a.quiet != b.quiet) return a.quiet;
    return !a.quiet || a.quiet_for >= b.quiet_for;
}

// Every place is taken and a peer waits: one place is promised to it. Streams and uploads
// keep theirs. The list runs from the newest connection to the oldest.
void reclaim_place(mg_mgr* mgr) {
    const uint32_t now = now_ms();
    mg_connection* conn = nullptr;
    PlaceClaim best{};
    for(mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        if(!reclaimable(c)) continue;
        const PlaceClaim claim = claim_of(c, now);
        if(conn != nullptr && !gives_first(claim, best)) continue;
        conn = c, best = claim;
    }
    if(conn == nullptr) return;
    http_connection_context(conn)->last_reply = true;
    if(best.quiet_for > kReclaimQuietMs) {
        TAVO_LOG_D(kTag, "%lu quiet, its place given to a waiting peer", conn->id);
        give_place_up(conn);
    } else {
        TAVO_LOG_D(kTag, "%lu gives its place to a waiting peer after this reply", conn->id);
    }
}

// A marked connection that a route took over cannot end with a reply: another keeps the promise.
void pass_promise_on(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    if(!cc->last_reply || !taken_over(conn)) return;
    cc->last_reply = false;
    reclaim_place(conn->mgr);
}

// The reply queued from `start` on says it is the last, and the connection closes once it is out.
void end_with_reply(mg_connection* conn, size_t start) {
    static constexpr char kStatusLine[] = "HTTP/1.1 ";
    const char* reply = reinterpret_cast<const char*>(conn->send.buf) + start;
    const size_t queued = conn->send.len - start;
    if(queued < sizeof(kStatusLine) - 1 || memcmp(reply, kStatusLine, sizeof(kStatusLine) - 1) != 0) return;
    const char* line_end = static_cast<const char*>(memchr(reply, '\n', queued));
    if(line_end == nullptr) return;
    const size_t at = start + static_cast<size_t>(line_end - reply) + 1;
    mg_iobuf_add(&conn->send, at, kLastReplyHeader, sizeof(kLastReplyHeader) - 1);
    conn->is_draining = 1;
}

void on_headers(mg_connection* conn, mg_http_message* msg) {
    ConnectionContext* cc = http_connection_context(conn);
    cc->head_pending = false;
    cc->in_body = true;
    TavoString* path = path_of(msg);
    http_handle_headers(path, &web_server.handlers, conn, msg);
    tavo_string_free(path);
    pass_promise_on(conn);
}

void on_message(mg_connection* conn, mg_http_message* msg) {
    ConnectionContext* cc = http_connection_context(conn);
    cc->in_body = false;
    if(cc->raw.on_data != nullptr) return;
    const size_t reply_at = conn->send.len;
    TavoString* path = path_of(msg);
    if(!http_handle_request(path, &web_server.handlers, conn, msg)) {
        mg_http_reply(conn, 400, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, "Bad Request");
    }
    tavo_string_free(path);
    if(cc->last_reply && !cc->reply_deferred && !taken_over(conn) && !conn->is_draining) end_with_reply(conn, reply_at);
    pass_promise_on(conn);
}

// As Mongoose does after a reply when the request asked for the connection's end.
bool request_closes(mg_http_message* msg) {
    const struct mg_str* connection = mg_http_get_header(msg, "Connection");
    if(connection != nullptr && mg_strcasecmp(*connection, mg_str("close")) == 0) return true;
    return mg_strcmp(msg->proto, mg_str("HTTP/1.0")) == 0 &&
           (connection == nullptr || mg_strcasecmp(*connection, mg_str("keep-alive")) != 0);
}

void release_deferred(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    auto* deferred = static_cast<HttpDeferredReply*>(cc->context);
    cc->reply_deferred = false;
    cc->on_close = nullptr;
    cc->context = nullptr;
    deferred->release(deferred);
}

// Once the route has replied, the connection takes its next request, which may have come
// meanwhile.
void settle_deferred(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    auto* deferred = static_cast<HttpDeferredReply*>(cc->context);
    const size_t reply_at = conn->send.len;
    if(!deferred->answer(conn, deferred)) return;
    const bool close_after = deferred->close_after;
    conn->pfn = deferred->protocol;
    release_deferred(conn);
    if(close_after) {
        conn->is_draining = 1;
    } else if(cc->last_reply && !conn->is_draining) {
        end_with_reply(conn, reply_at);
    }
    if(conn->pfn != nullptr && !conn->is_draining && !conn->is_closing && conn->recv.len > 0) {
        conn->pfn(conn, MG_EV_READ, nullptr);
    }
}

// The slots are shared: a peer holds at most its share of them, and while the USB client holds
// none the last one is kept for it, so that hogs elsewhere never lock the device's own PC out.
bool slot_refused(mg_connection* conn) {
    if(peer_is_own(conn)) return false;
    const size_t slots = mg_conn_slots();
    const size_t share = slots / kSlotShareDivisor > 0 ? slots / kSlotShareDivisor : 1;
    size_t open = 1, of_peer = 0;
    bool own_served = false;
    for(mg_connection* c = conn->mgr->conns; c != nullptr; c = c->next) {
        if(c == conn || !c->is_accepted) continue;
        open++;
        if(same_peer(c->rem, conn->rem)) of_peer++;
        else own_served = own_served || peer_is_own(c);
    }
    return of_peer >= share || (open >= slots && !own_served);
}

void on_accept(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    cc->active_at = cc->head_since = now_ms();
    cc->head_pending = true;
    if(!slot_refused(conn)) return;
    TAVO_LOG_D(kTag, "%lu over its share of connections, refused", conn->id);
    mg_http_reply(conn, 503, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_ERROR, "Service Unavailable");
    conn->pfn = nullptr;
    conn->is_draining = 1;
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
    mg_http_reply(conn, code, HTTP_JSON_HEADERS_CLOSE, HTTP_BODY_ERROR, error);
    mg_iobuf_del(&conn->recv, 0, msg->head.len);
    conn->pfn = nullptr;
    conn->is_draining = 1;
}

void http_event_handler(mg_connection* conn, int ev, void* ev_data) {
    ConnectionContext* cc = http_connection_context(conn);
    switch(ev) {
    case MG_EV_ACCEPT:
        on_accept(conn);
        break;
    case MG_EV_POLL:
        if(cc->reply_deferred) settle_deferred(conn);
        if(!conn->is_listening) check_timeouts(conn);
        break;
    case MG_EV_FULL:
        reclaim_place(conn->mgr);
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

bool http_peer_is_usb_client(mg_connection* conn) {
    if(conn->loc.is_ip6 || !tavo_record_exists(RECORD_USB_NETWORK)) return false;
    auto* usb = static_cast<UsbNetwork*>(tavo_record_open(RECORD_USB_NETWORK));
    bool usb_peer = false;
    if(usb->netif != nullptr) {
        // The input filter lets packets for the USB interface's own address in only through it.
        const ip4_addr_t* own = netif_ip4_addr(usb->netif);
        usb_peer = !ip4_addr_isany(own) && memcmp(conn->loc.ip, &own->addr, 4) == 0 &&
                   usb_network_is_dhcp_addr(usb, conn->rem.ip);
    }
    tavo_record_close(RECORD_USB_NETWORK);
    return usb_peer;
}

void http_reply_defer(mg_connection* conn, mg_http_message* msg, HttpDeferredReply* deferred) {
    ConnectionContext* cc = http_connection_context(conn);
    deferred->protocol = conn->pfn;
    deferred->close_after = request_closes(msg);
    cc->context = deferred;
    cc->on_close = release_deferred;
    cc->reply_deferred = true;
    // Mongoose parses no further request while the connection has no protocol handler.
    conn->pfn = nullptr;
}

void http_wake(void) {
    // The poll that the wake-up ends gives every connection its poll event.
    const unsigned long listener = web_server.listener_id;
    if(listener != 0) mg_wakeup(&web_server.mgr, listener, nullptr, 0);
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
    mg_connection* listener = mg_http_listen(&web_server.mgr, "http://0.0.0.0", http_event_handler, &web_server);
    if(listener == nullptr) {
        TAVO_LOG_E(kTag, "cannot listen on port 80");
    } else {
        web_server.listener_id = listener->id;
    }
    for(;;) mg_mgr_poll(&web_server.mgr, 1000);
}

}  // extern "C"
