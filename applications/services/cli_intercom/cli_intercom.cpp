#include "cli_intercom.h"

#include <algorithm>
#include <cstdlib>

#include "intercom.h"
#include "tavo_api_lock.h"
#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"
#include "tavo_stream_buffer.h"

#define TAG "CliIntercom"

namespace {

constexpr uint32_t cli_intercom_queue_size = 4;
constexpr size_t cli_intercom_stream_size = 252;
constexpr size_t cli_intercom_message_max = 63;
constexpr size_t cli_intercom_pipe_piece = 126;
constexpr uint32_t cli_intercom_control_timeout_ms = 100;
// Longer than a re-sync of the link takes: a data message that waits this long finds it dead.
constexpr uint32_t cli_intercom_data_timeout_ms = 2000;
constexpr uint32_t cli_intercom_post_timeout_ms = 1000;
constexpr uint32_t cli_intercom_retry_ms = 10;
constexpr uint32_t cli_intercom_rx_wait_ms = 100;
constexpr const char* cli_intercom_record_cli = "cli";

typedef enum : uint8_t {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
    CliIntercomMessageTypeMAX = 3,
} CliIntercomMessageType;

typedef enum {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeLinkError = 4,
} CliIntercomInternalEventType;

struct CliIntercomInternalEvent {
    CliIntercomInternalEventType type;
    TavoApiLock api_lock;
    PipeSide* pipe;
    CliIntercomSpawnStatus* spawn_status;
    bool* session_ok; /* ApiJoin: how the session ended */
};

uint8_t cli_intercom_header(CliIntercomMessageType type, size_t length) {
    return static_cast<uint8_t>(type << 6 | length);
}

} // namespace

struct CliIntercom {
    Intercom* intercom;
    void* registry;
    TavoMessageQueue* msg_queue;
    TavoStreamBuffer* intercom_rx_stream;
    TavoEventLoop* event_loop;
    void* cli_shell;
    PipeSide* own_pipe;
    TavoApiLock join_lock;
    bool* join_result;
    /* The last session ended because the link failed (reported to a join that comes late). */
    bool session_failed;
    TavoEventLoopTimer* retry_timer;
    bool rx_congested; /* receive thread only */
};

namespace {

void cli_intercom_release_join(CliIntercom* cli) {
    if(!cli->join_lock) return;
    *cli->join_result = !cli->session_failed;
    tavo_api_lock_unlock(cli->join_lock);
    cli->join_lock = nullptr;
    cli->join_result = nullptr;
}

void cli_intercom_detach(CliIntercom* cli) {
    pipe_detach_from_event_loop(cli->own_pipe);
    cli->own_pipe = nullptr;
    cli_intercom_release_join(cli);
}

bool cli_intercom_send_control(CliIntercom* cli, CliIntercomMessageType type) {
    const uint8_t header = cli_intercom_header(type, 0);
    return intercom_tx(cli->intercom, IntercomChannelCli, &header, 1, cli_intercom_control_timeout_ms) == 1;
}

// The link took nothing in time or reported its failure: the session is over, and whoever
// waits in join learns it failed.
void cli_intercom_end_failed(CliIntercom* cli) {
    tavo_log_print_format(TavoLogLevelWarn, TAG, "Link failed, session ended");
    cli->session_failed = true;
    cli_intercom_send_control(cli, CliIntercomMessageTypeDisconnect);
    cli_intercom_detach(cli);
}

void cli_intercom_pipe_data(PipeSide* pipe, void* context) {
    CliIntercom* cli = static_cast<CliIntercom*>(context);
    uint8_t message[1 + cli_intercom_message_max];
    size_t available;
    // The callback is edge-triggered: everything in the pipe goes now, in pieces.
    while((available = pipe_bytes_available(pipe)) > 0) {
        const size_t n = std::min(available, cli_intercom_message_max);
        message[0] = cli_intercom_header(CliIntercomMessageTypeData, n);
        if(pipe_receive(pipe, message + 1, n) != n) return;
        if(intercom_tx(cli->intercom, IntercomChannelCli, message, n + 1, cli_intercom_data_timeout_ms) != n + 1) {
            cli_intercom_end_failed(cli);
            return;
        }
    }
}

void cli_intercom_pipe_broken(PipeSide*, void* context) {
    CliIntercom* cli = static_cast<CliIntercom*>(context);
    // Dropped locally even when the Disconnect cannot be sent in time.
    cli_intercom_send_control(cli, CliIntercomMessageTypeDisconnect);
    cli_intercom_detach(cli);
}

void cli_intercom_retry(void* context);

// Shell output waits in the stream until the pipe has room; output without a session is
// dropped, so the link's receive thread never waits on a reader that is gone.
void cli_intercom_stream_data(void*, void* context) {
    CliIntercom* cli = static_cast<CliIntercom*>(context);
    uint8_t piece[cli_intercom_pipe_piece];
    size_t n = std::min(tavo_stream_buffer_bytes_available(cli->intercom_rx_stream), sizeof piece);
    if(cli->own_pipe) n = std::min(n, pipe_spaces_available(cli->own_pipe));
    if(n > 0) {
        n = tavo_stream_buffer_receive(cli->intercom_rx_stream, piece, n, 0);
        if(cli->own_pipe) pipe_send(cli->own_pipe, piece, n);
    }
    if(tavo_stream_buffer_bytes_available(cli->intercom_rx_stream) == 0) return;
    if(n > 0) {
        tavo_event_loop_pend_callback(cli->event_loop, cli_intercom_retry, cli);
    } else {
        tavo_event_loop_timer_start(cli->retry_timer, cli_intercom_retry_ms);
    }
}

void cli_intercom_retry(void* context) {
    cli_intercom_stream_data(nullptr, context);
}

void cli_intercom_api_spawn(CliIntercom* cli, const CliIntercomInternalEvent& event) {
    tavo_log_print_format(TavoLogLevelDebug, TAG, "ApiSpawn");
    if(cli->own_pipe) {
        *event.spawn_status = CliIntercomSpawnStatusChannelTaken;
        return;
    }
    cli->own_pipe = event.pipe;
    cli->session_failed = false;
    pipe_attach_to_event_loop(event.pipe, cli->event_loop);
    pipe_set_callback_context(event.pipe, cli);
    pipe_set_data_arrived_callback(event.pipe, cli_intercom_pipe_data, TavoEventLoopEventFlagEdge);
    pipe_set_broken_callback(event.pipe, cli_intercom_pipe_broken, TavoEventLoopEventFlagEdge);
    const bool sent = cli_intercom_send_control(cli, CliIntercomMessageTypeSpawn);
    *event.spawn_status = sent ? CliIntercomSpawnStatusOk : CliIntercomSpawnStatusTimeout;
    // No session came up: the caller keeps its pipe.
    if(!sent) {
        cli_intercom_detach(cli);
        return;
    }
    // The broken callback only fires on a break from now on; one that came first ends the
    // session here, or a join would wait for it for ever.
    if(pipe_state(event.pipe) == PipeStateBroken) cli_intercom_pipe_broken(event.pipe, cli);
}

void cli_intercom_event(void*, void* context) {
    CliIntercom* cli = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event;
    if(tavo_message_queue_get(cli->msg_queue, &event, 0) != TavoStatusOk) return;
    switch(event.type) {
    case CliIntercomInternalEventTypeApiSpawn:
        cli_intercom_api_spawn(cli, event);
        break;
    case CliIntercomInternalEventTypeApiJoin:
        tavo_log_print_format(TavoLogLevelDebug, TAG, "ApiJoin");
        if(cli->own_pipe) {
            cli->join_lock = event.api_lock;
            cli->join_result = event.session_ok;
            return;
        }
        *event.session_ok = !cli->session_failed;
        break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
        tavo_log_print_format(TavoLogLevelDebug, TAG, "ProtocolDisconnect");
        if(cli->own_pipe) cli_intercom_detach(cli);
        return;
    case CliIntercomInternalEventTypeProtocolSpawn:
        tavo_log_print_format(TavoLogLevelDebug, TAG, "ProtocolSpawn");
        return;
    case CliIntercomInternalEventTypeLinkError:
        if(cli->own_pipe) cli_intercom_end_failed(cli);
        return;
    }
    tavo_api_lock_unlock(event.api_lock);
}

void cli_intercom_post_protocol(CliIntercom* cli, CliIntercomInternalEventType type) {
    const CliIntercomInternalEvent event = {type, nullptr, nullptr, nullptr, nullptr};
    if(tavo_message_queue_put(cli->msg_queue, &event, 0) != TavoStatusOk) {
        tavo_log_print_format(TavoLogLevelWarn, TAG, "Queue full, message from the coprocessor dropped");
    }
}

// Runs in the link's receive thread; the coprocessor's header and size are checked first.
void cli_intercom_link_message(const void* data, size_t size, void* context) {
    CliIntercom* cli = static_cast<CliIntercom*>(context);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint8_t type = size ? static_cast<uint8_t>(bytes[0] >> 6) : static_cast<uint8_t>(CliIntercomMessageTypeMAX);
    const size_t length = size ? (bytes[0] & 0x3F) : 0;
    const bool control = type == CliIntercomMessageTypeSpawn || type == CliIntercomMessageTypeDisconnect;
    if(size == 0 || type >= CliIntercomMessageTypeMAX || size != length + 1 || (control && length != 0)) {
        tavo_log_print_format(TavoLogLevelWarn, TAG, "Malformed message of %u bytes dropped",
                              static_cast<unsigned>(size));
        return;
    }
    if(type == CliIntercomMessageTypeData) {
        // A reader that stops reading may hold the link back a while, never for good: the keys
        // and every other channel come through the same receive thread.
        // Once output was dropped, more is dropped at once until the reader has made room.
        const uint32_t wait = cli->rx_congested ? 0 : cli_intercom_rx_wait_ms;
        const size_t sent = tavo_stream_buffer_send(cli->intercom_rx_stream, bytes + 1, length, wait);
        cli->rx_congested = sent < length;
        if(sent < length) {
            tavo_log_print_format(TavoLogLevelWarn, TAG, "Reader too slow, %u bytes of shell output dropped",
                                  static_cast<unsigned>(length - sent));
        }
    } else {
        cli_intercom_post_protocol(cli, type == CliIntercomMessageTypeSpawn ?
                                            CliIntercomInternalEventTypeProtocolSpawn :
                                            CliIntercomInternalEventTypeProtocolDisconnect);
    }
}

// Runs in the thread that met the link error; the error repeats, so a full queue loses nothing.
void cli_intercom_link_event(const void* message, void* context) {
    const IntercomEvent* event = static_cast<const IntercomEvent*>(message);
    if(event->type != IntercomEventTypeError) return;
    CliIntercom* cli = static_cast<CliIntercom*>(context);
    const CliIntercomInternalEvent internal = {CliIntercomInternalEventTypeLinkError, nullptr, nullptr, nullptr,
                                               nullptr};
    tavo_message_queue_put(cli->msg_queue, &internal, 0);
}

// Every handler of the service's loop is bounded, so the answer comes; false when the queue
// stayed full.
bool cli_intercom_call(CliIntercom* cli, CliIntercomInternalEvent event) {
    event.api_lock = tavo_event_flag_alloc();
    if(tavo_message_queue_put(cli->msg_queue, &event, cli_intercom_post_timeout_ms) != TavoStatusOk) {
        tavo_log_print_format(TavoLogLevelWarn, TAG, "Queue full, call refused");
        tavo_event_flag_free(event.api_lock);
        return false;
    }
    tavo_api_lock_wait_unlock(event.api_lock);
    tavo_event_flag_free(event.api_lock);
    return true;
}

} // namespace

int32_t cli_intercom_srv(void*) {
    CliIntercom* cli = static_cast<CliIntercom*>(calloc(1, sizeof(CliIntercom)));
    cli->intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    cli->registry = tavo_record_open(cli_intercom_record_cli);
    cli->msg_queue = tavo_message_queue_alloc(cli_intercom_queue_size, sizeof(CliIntercomInternalEvent));
    cli->intercom_rx_stream = tavo_stream_buffer_alloc(cli_intercom_stream_size, 1);
    cli->event_loop = tavo_event_loop_alloc();
    cli->retry_timer =
        tavo_event_loop_timer_alloc(cli->event_loop, cli_intercom_retry, TavoEventLoopTimerTypeOnce, cli);
    tavo_event_loop_subscribe_message_queue(cli->event_loop, cli->msg_queue, TavoEventLoopEventIn,
                                            cli_intercom_event, cli);
    tavo_event_loop_subscribe_stream_buffer(
        cli->event_loop, cli->intercom_rx_stream,
        static_cast<TavoEventLoopEvent>(TavoEventLoopEventIn | TavoEventLoopEventFlagEdge), cli_intercom_stream_data,
        cli);
    intercom_set_rx_callback(cli->intercom, IntercomChannelCli, cli_intercom_link_message, cli);
    tavo_pubsub_subscribe(intercom_get_pubsub(cli->intercom), cli_intercom_link_event, cli);
    tavo_record_create(RECORD_CLI_INTERCOM, cli);
    tavo_event_loop_run(cli->event_loop);
    tavo_crash("CliIntercomSrv: event loop returned");
}

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe) {
    tavo_check(cli_intercom && pipe);
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    cli_intercom_call(cli_intercom, {CliIntercomInternalEventTypeApiSpawn, nullptr, pipe, &status, nullptr});
    return status;
}

bool cli_intercom_join(CliIntercom* cli_intercom) {
    tavo_check(cli_intercom);
    bool session_ok = false;
    if(!cli_intercom_call(cli_intercom, {CliIntercomInternalEventTypeApiJoin, nullptr, nullptr, nullptr, &session_ok})) {
        return false;
    }
    return session_ok;
}
