// The WebSocket test: echo on the server thread, ticks from one kernel timer per client.
#include <cstdlib>

#include "http_websocket.h"

#include "network.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_timer.h"

namespace {

// Echoes text frames on a WebSocket and pushes "Tick" to each client once a second. The route
// callback counts and accepts a client, the open handler links a node with its own periodic timer,
// and the close handler undoes both. The timer callback does not touch the connection: it posts a
// wake-up by connection id, and the wake-up handler sends the text on the server's thread. The
// client list and count are used on that thread alone, so they have no lock.
constexpr char kTag[] = "WsTest";
constexpr uint32_t kTickMs = 1000;

struct WsClientCtx {
    mg_connection* conn;
    TavoTimer* test_tmr;
    WsClientCtx* next;
};

struct WsTestCtx {
    WsClientCtx* clients;
    size_t count;
};

void websocket_test_async_tmr_cb(void* context) {
    // The kernel timer thread sends a wake-up on a socket: it needs lwIP's per-thread set-up.
    network_init_current_thread(nullptr);
    // The context is the connection's id, not its pointer, so a tick that fires around a close
    // refers to no freed connection.
    mg_wakeup(web_srv_get_mgr(), reinterpret_cast<uintptr_t>(context), "Tick", 4);
}

void websocket_test_on_open(mg_connection* conn) {
    auto* test = static_cast<WsTestCtx*>(http_connection_context(conn)->context);
    auto* client = static_cast<WsClientCtx*>(malloc(sizeof(WsClientCtx)));
    client->conn = conn;
    client->test_tmr = tavo_timer_alloc(websocket_test_async_tmr_cb, TavoTimerTypePeriodic,
        reinterpret_cast<void*>(static_cast<uintptr_t>(conn->id)));
    tavo_check(tavo_timer_start(client->test_tmr, tavo_ms_to_ticks(kTickMs)) == TavoStatusOk);
    client->next = test->clients;
    test->clients = client;
    TAVO_LOG_D(kTag, "Open");
}

void websocket_test_on_wakeup(mg_connection* conn, const void* data, size_t len) {
    TAVO_LOG_D(kTag, "Wakeup");
    mg_ws_send(conn, data, len, WEBSOCKET_OP_TEXT);
}

void websocket_test_on_message(mg_connection* conn, mg_ws_message* message) {
    TAVO_LOG_D(kTag, "Msg flags: %02X len: %u", message->flags, static_cast<unsigned>(message->data.len));
    // The low four bits hold the opcode; control frames arrive here too and get no echo.
    if((message->flags & 0x0f) != WEBSOCKET_OP_TEXT) return;
    TAVO_LOG_D(kTag, "%.*s", static_cast<int>(message->data.len), message->data.buf);
    mg_ws_send(conn, message->data.buf, message->data.len, WEBSOCKET_OP_TEXT);
}

void websocket_test_on_close(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    auto* test = static_cast<WsTestCtx*>(cc->context);
    // `at` points at the link itself, so the head and later nodes are unlinked the same way: with
    // C, B, A listed, closing B makes A the next of C.
    for(WsClientCtx** at = &test->clients; *at != nullptr; at = &(*at)->next) {
        WsClientCtx* client = *at;
        if(client->conn != conn) continue;
        tavo_timer_free(client->test_tmr);
        *at = client->next;
        free(client);
        break;
    }
    test->count--;
    cc->ws.on_open = nullptr;
    cc->ws.on_message = nullptr;
    cc->on_close = nullptr;
    cc->on_wakeup = nullptr;
    TAVO_LOG_D(kTag, "Close");
}

}  // namespace

extern "C" {

void* http_websocket_alloc(void) {
    auto* test = static_cast<WsTestCtx*>(malloc(sizeof(WsTestCtx)));
    test->clients = nullptr;
    test->count = 0;
    return test;
}

void http_websocket_free(void* ctx) {
    free(ctx);
}

bool http_websocket_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    if(!http_websocket_is_handshake(path, msg)) return false;
    auto* test = static_cast<WsTestCtx*>(ctx);
    if(test->count >= WS_TEST_MAX_CLIENTS) {
        TAVO_LOG_W(kTag, "client refused: %u open", static_cast<unsigned>(test->count));
        http_websocket_refuse(conn, 503, "Too many clients");
        // A refusal is a handled request too: false would leave it open for another answer on top
        // of the 503.
        return true;
    }
    test->count++;
    static constexpr HttpWebSocketHandlers kHandlers = {websocket_test_on_open, websocket_test_on_message,
        websocket_test_on_close, websocket_test_on_wakeup};
    http_websocket_take_over(conn, msg, &kHandlers, test);
    return true;
}

}  // extern "C"
