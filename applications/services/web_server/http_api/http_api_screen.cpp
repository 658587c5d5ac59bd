// /api/screen: one frame of either display, and /api/screen/ws: the live stream of run-length
// encoded frames to up to four clients, captured by "FrameUpd" while anyone streams.
#include <cstdlib>
#include <cstring>

#include "back_display.h"
#include "gui.h"
#include "http_api_modules.h"
#include "http_api_stream_state.h"
#include "network.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_mutex.h"
#include "tavo_record.h"
#include "tavo_thread.h"
#include "toolbox/rle.h"

namespace {

// Sends display pictures to HTTP clients, as one base64 reply or as a stream. The connection
// callbacks keep a list of StreamClientCtx in the shared ApiStreamingCtx; "FrameUpd" captures a
// display, compresses it and wakes the clients watching it, and client_send_frame then sends from
// the server's side. The mutex covers changes to the list, the display counts and the compressed
// frame. The thread, its buffers and the open gui record last from the first client's arrival to
// the last one's departure.
constexpr char kTag[] = "HttpScreen";
// 3456 bytes, against 6400 for the back; this is why buffers meant for either display take the
// back's size.
constexpr size_t kFrontFrameSize = 72 * 16 * 3;
constexpr size_t kBackFrameSize = 160 * 80 / 2;  // 4 bits a pixel
// More than either raw frame, as run-length coding can make a busy picture grow. A frame that
// still does not fit is not sent.
constexpr size_t kCompressedSize = 7000;
// Runs are counted in whole blocks, so equal pixels compress even when their three colour bytes
// differ: 3456 bytes are 1152 blocks.
constexpr size_t kFrontBlock = 3;  // one pixel
constexpr size_t kBackBlock = 2;   // four pixels
constexpr size_t kMaxClients = 4;
constexpr uint32_t kHeartbeatMs = 10000;
// A pause after each round, not a fixed rate: at most ten captures a second, shared by both
// displays.
constexpr uint32_t kFramePeriodMs = 100;
constexpr uint32_t kMutexWaitMs = 10;
constexpr uint32_t kThreadStack = 1024;

// Created in client_connection_open and freed in client_connection_close; the heartbeat timer
// holds a pointer to it and has to go first.
struct StreamClientCtx {
    mg_connection* conn;
    mg_timer* heartbeat_timer;
    StreamClientStatus status;
    struct ApiStreamingCtx* context;
    StreamClientCtx* next;
};

struct ApiStreamingCtx {
    StreamClientCtx* clients;
    size_t clients_count;
    StreamCounts counts;
    TavoMutex* mutex;
    TavoThread* thread;
    // Set by stop_frame_thread and polled by "FrameUpd" once a round.
    volatile bool stop;
    Gui* gui;
    uint8_t display_id;     // the display "FrameUpd" captures next
    // Kept apart from display_id, which choose_next_display may move on while this frame still
    // waits to be sent.
    uint8_t frame_display;  // the display of the frame in compressed_buffer
    size_t frame_size;      // 0: no frame to send
    uint8_t* compressed_buffer;
    uint8_t* raw_buffer;
};

size_t frame_size_of(uint8_t display) {
    return display == GuiDisplayIdFront ? kFrontFrameSize : kBackFrameSize;
}

// The display's picture in the stream's format: the front as the gui has it, the back packed
// to 4-bit grey (even pixel in the low nibble).
void capture(Gui* gui, uint8_t display, uint8_t* out) {
    // Held across the copy, so the gui cannot redraw the buffer halfway through. `out` needs
    // frame_size_of(display) bytes.
    gui_lock(gui);
    const uint8_t* frame = gui_display_get_frame_buffer(gui, static_cast<GuiDisplayId>(display));
    if(display == GuiDisplayIdFront) {
        memcpy(out, frame, kFrontFrameSize);
    } else {
        buffer_l8_to_l4(out, frame);
    }
    gui_unlock(gui);
}

// Gives up after kMutexWaitMs, so a caller on the server's side skips its turn instead of stalling
// the other connections while a frame is captured.
bool take(TavoMutex* mutex) {
    return tavo_mutex_acquire(mutex, tavo_ms_to_ticks(kMutexWaitMs)) == TavoStatusOk;
}

bool single_frame_callback(TavoString* path, mg_connection* conn, mg_http_message* msg) {
    if(!tavo_string_empty(path)) return false;
    // One digit and the terminator: "display=10" does not fit and is refused like a missing value.
    char display[2];
    if(!http_api_query_var(msg, "display", display, sizeof(display)) || (display[0] != '0' && display[0] != '1')) {
        http_api_reply_error(conn, 400, "Wrong display");
        return true;
    }
    const uint8_t id = static_cast<uint8_t>(display[0] - '0');
    // Sized by display: the front's 3456 bytes become 4608 base64 characters in the reply, the
    // back's 6400 become 8536.
    auto* raw = static_cast<uint8_t*>(malloc(frame_size_of(id)));
    capture(static_cast<Gui*>(tavo_record_open(RECORD_GUI)), id, raw);
    tavo_record_close(RECORD_GUI);
    // Base64 of raw pixels: not an image file.
    mg_http_reply(conn, 200, HTTP_CORS_HEADERS "Content-Type: application/octet-stream\r\n", "%M\r\n",
        mg_print_base64, static_cast<int>(frame_size_of(id)), raw);
    free(raw);
    return true;
}

// One round of "FrameUpd": capture, encode, wake the clients of that display.
void update_frame(ApiStreamingCtx* ctx) {
    // Tries again until it has the mutex, then keeps it through capture, encoding and the walk, so
    // no client sends a half-written frame or is freed while the list is read.
    while(!take(ctx->mutex)) {
    }
    const uint8_t display = ctx->display_id;
    capture(ctx->gui, display, ctx->raw_buffer);
    const size_t block = display == GuiDisplayIdFront ? kFrontBlock : kBackBlock;
    size_t size = 0;
    const bool fitted =
        rle_compress(ctx->raw_buffer, frame_size_of(display), ctx->compressed_buffer, kCompressedSize, block, &size);
    // Size 0 marks the buffer as unusable; a heartbeat may still wake a client, and
    // client_send_frame then sends no frame.
    ctx->frame_size = fitted ? size : 0;
    ctx->frame_display = display;
    if(fitted) {
        for(StreamClientCtx* client = ctx->clients; client != nullptr; client = client->next) {
            // Only posts the connection's id to the server's event loop. The sending happens
            // there, as Mongoose connections must not be used from another thread.
            if(client->status.display_id == display) mg_wakeup(web_srv_get_mgr(), client->conn->id, nullptr, 0);
        }
    }
    tavo_mutex_release(ctx->mutex);
}

void choose_next_display(ApiStreamingCtx* ctx) {
    // If the mutex is busy, the same display is simply captured for another round.
    if(!take(ctx->mutex)) return;
    ctx->display_id = stream_next_display(&ctx->counts, ctx->display_id);
    tavo_mutex_release(ctx->mutex);
}

int32_t frame_update_thread(void* context) {
    auto* ctx = static_cast<ApiStreamingCtx*>(context);
    void* network = tavo_record_open(RECORD_NETWORK);
    // Waking the server writes to a socket.
    network_init_current_thread(network);
    while(!ctx->stop) {
        update_frame(ctx);
        tavo_delay_ms(kFramePeriodMs);
        choose_next_display(ctx);
        // Covers the whole buffer, whichever display was captured. No lock is needed: while the
        // thread runs, nothing else touches raw_buffer.
        memset(ctx->raw_buffer, 0, kBackFrameSize);
    }
    network_deinit_current_thread(network);
    tavo_record_close(RECORD_NETWORK);
    return 0;
}

void start_frame_thread(ApiStreamingCtx* ctx) {
    ctx->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    ctx->raw_buffer = static_cast<uint8_t*>(calloc(1, kBackFrameSize));
    ctx->compressed_buffer = static_cast<uint8_t*>(malloc(kCompressedSize));
    // Until the first capture there is nothing to send, and a stream stopped earlier may have left
    // an old size here.
    ctx->frame_size = 0;
    // Still true from the previous stop; it has to be cleared before the thread starts, or the
    // loop would end at once.
    ctx->stop = false;
    tavo_thread_start(ctx->thread);
    TAVO_LOG_I(kTag, "Frame thread started");
}

void stop_frame_thread(ApiStreamingCtx* ctx) {
    ctx->stop = true;
    // The thread uses the gui and both buffers until it returns, so they are let go only after the
    // join, which can last a whole round with its 100 ms pause.
    tavo_thread_join(ctx->thread);
    tavo_record_close(RECORD_GUI);
    ctx->gui = nullptr;
    free(ctx->raw_buffer);
    free(ctx->compressed_buffer);
    ctx->raw_buffer = ctx->compressed_buffer = nullptr;
    TAVO_LOG_I(kTag, "Frame thread stopped");
}

// Reads the list without the mutex: only the open and close callbacks change it, and "FrameUpd"
// merely reads it. Null when the connection is not in the list.
StreamClientCtx* client_of(ApiStreamingCtx* ctx, mg_connection* conn) {
    for(StreamClientCtx* client = ctx->clients; client != nullptr; client = client->next) {
        if(client->conn == conn) return client;
    }
    return nullptr;
}

void heartbeat_timer_callback(void* arg) {
    auto* client = static_cast<StreamClientCtx*>(arg);
    // Only changes the state; client_send_frame, woken below, turns it into an action.
    stream_client_heartbeat(&client->status);
    // The send step pings or closes, outside the timer walk.
    mg_wakeup(web_srv_get_mgr(), client->conn->id, nullptr, 0);
}

void client_connection_open(mg_connection* conn) {
    auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(conn)->context);
    auto* client = static_cast<StreamClientCtx*>(malloc(sizeof(StreamClientCtx)));
    client->conn = conn;
    client->status = {STREAM_DISPLAY_NONE, StreamClientStateIdle};
    client->context = ctx;
    client->heartbeat_timer = mg_timer_add(web_srv_get_mgr(), kHeartbeatMs, MG_TIMER_REPEAT, heartbeat_timer_callback,
        client);
    // Tested before this client is linked, while an empty list still means that no thread runs.
    if(ctx->clients == nullptr) start_frame_thread(ctx);
    // Waits without limit, unlike take(): giving up here would leave the client out of the list.
    tavo_check(tavo_mutex_acquire(ctx->mutex, TavoWaitForever) == TavoStatusOk);
    client->next = ctx->clients;
    ctx->clients = client;
    tavo_mutex_release(ctx->mutex);
}

void client_request_display(mg_connection* conn, StreamClientCtx* client, struct mg_str json) {
    ApiStreamingCtx* ctx = client->context;
    // A message without a numeric "display" counts as a request for STREAM_DISPLAY_NONE.
    const long requested = mg_json_get_long(json, "$.display", STREAM_DISPLAY_NONE);
    tavo_check(tavo_mutex_acquire(ctx->mutex, TavoWaitForever) == TavoStatusOk);
    // The client's display and the counts change under one lock, so choose_next_display does not
    // see one without the other.
    const char* answer = stream_client_request_display(&client->status, &ctx->counts, requested);
    tavo_mutex_release(ctx->mutex);
    mg_ws_send(conn, answer, strlen(answer), WEBSOCKET_OP_TEXT);
}

void client_on_message(mg_connection* conn, mg_ws_message* message) {
    auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(conn)->context);
    StreamClientCtx* client = client_of(ctx, conn);
    if(client == nullptr) return;
    const int op = message->flags & 0x0f;
    if(op == WEBSOCKET_OP_PING || op == WEBSOCKET_OP_PONG) {
        // Traffic from the client puts the next heartbeat a full period away: a pong at 50000 ms
        // moves it to 60000 ms.
        if(client->heartbeat_timer != nullptr) client->heartbeat_timer->expire = mg_millis() + kHeartbeatMs;
        stream_client_answered(&client->status);
    } else if(op == WEBSOCKET_OP_TEXT) {
        client_request_display(conn, client, message->data);
    }
}

void client_send_frame(mg_connection* conn, const void*, size_t) {
    auto* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(conn)->context);
    StreamClientCtx* client = client_of(ctx, conn);
    // Runs for new frames and for heartbeats alike. If the mutex is busy this wake-up is dropped,
    // and a later frame or heartbeat brings the next one.
    if(client == nullptr || !take(ctx->mutex)) return;
    const StreamWakeupAction action = stream_client_wakeup(&client->status, ctx->frame_display);
    if(action == StreamWakeupSendFrame && ctx->frame_size > 0) {
        // mg_ws_send copies the frame into the connection's send buffer, so "FrameUpd" may
        // overwrite compressed_buffer once the mutex is released.
        mg_ws_send(conn, ctx->compressed_buffer, ctx->frame_size, WEBSOCKET_OP_BINARY);
    }
    tavo_mutex_release(ctx->mutex);
    if(action == StreamWakeupSendPing) {
        mg_ws_send(conn, "", 0, WEBSOCKET_OP_PING);
    } else if(action == StreamWakeupClose) {
        TAVO_LOG_I(kTag, "%lu did not answer, closed", conn->id);
        // Done after the release, because closing leads to client_connection_close, which takes
        // the same mutex.
        mg_close_conn(conn);
    }
}

void client_connection_close(mg_connection* conn) {
    ConnectionContext* cc = http_connection_context(conn);
    auto* ctx = static_cast<ApiStreamingCtx*>(cc->context);
    tavo_check(tavo_mutex_acquire(ctx->mutex, TavoWaitForever) == TavoStatusOk);
    StreamClientCtx* client = nullptr;
    // `at` points at the link to the entry, so the head needs no special case: removing B from A,
    // B, C writes C into A's `next`.
    for(StreamClientCtx** at = &ctx->clients; *at != nullptr; at = &(*at)->next) {
        if((*at)->conn != conn) continue;
        client = *at;
        *at = client->next;
        break;
    }
    if(client != nullptr) stream_counts_remove(&ctx->counts, &client->status);
    const bool last = ctx->clients == nullptr;
    // Released before the join: "FrameUpd" takes it on its way to `stop`.
    tavo_mutex_release(ctx->mutex);
    // Counted down even if no client was found, as the place was taken at the handshake and not
    // when the client was linked.
    ctx->clients_count--;
    if(client != nullptr) {
        // Unlinks the timer without freeing its memory, hence the free() after it. It must precede
        // the client's free, or the timer could fire with a dangling pointer.
        mg_timer_free(&web_srv_get_mgr()->timers, client->heartbeat_timer);
        free(client->heartbeat_timer);
        free(client);
        if(last) stop_frame_thread(ctx);
    }
    cc->ws.on_open = nullptr;
    cc->ws.on_message = nullptr;
    cc->on_close = nullptr;
    cc->on_wakeup = nullptr;
}

}  // namespace

extern "C" {

bool http_api_screen_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    return single_frame_callback(path, conn, msg);
}

void* http_api_screen_ws_alloc(void) {
    // Zeroed memory gives an empty client list, no buffers and a count of 0. The thread is only
    // allocated here; the first client starts it.
    auto* ctx = static_cast<ApiStreamingCtx*>(calloc(1, sizeof(ApiStreamingCtx)));
    ctx->mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    ctx->thread = tavo_thread_alloc_ex("FrameUpd", kThreadStack, frame_update_thread, ctx);
    ctx->display_id = GuiDisplayIdFront;
    ctx->counts.mode = ApiStreamingModeIdle;
    return ctx;
}

void http_api_screen_ws_free(void* context) {
    auto* ctx = static_cast<ApiStreamingCtx*>(context);
    // Expects the last client to be gone: its close has joined the thread and freed the buffers,
    // which are not released here.
    tavo_thread_free(ctx->thread);
    tavo_mutex_free(ctx->mutex);
    free(ctx);
}

bool http_api_screen_ws_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* context) {
    if(!http_websocket_is_handshake(path, msg)) return false;
    auto* ctx = static_cast<ApiStreamingCtx*>(context);
    // Counts accepted handshakes, not linked clients, so connections still being opened are
    // included; with four taken, the fifth gets the 400.
    if(ctx->clients_count >= kMaxClients) {
        http_websocket_refuse(conn, 400, "Exceed max clients count");
        return true;
    }
    ctx->clients_count++;
    static constexpr HttpWebSocketHandlers kHandlers = {client_connection_open, client_on_message,
        client_connection_close, client_send_frame};
    http_websocket_take_over(conn, msg, &kHandlers, ctx);
    return true;
}

}  // extern "C"
