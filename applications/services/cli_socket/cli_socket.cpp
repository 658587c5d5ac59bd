// The TCP shell. Every TCP call runs on lwIP's thread through tcpip_callback while the client
// thread waits; nothing on lwIP's thread waits for the shell: received data goes into the pipe
// only as far as it has room, and TCP is acknowledged only for that much. The shell has no
// login, so it serves only hosts on the USB network that hold a lease, and loopback.
#include "cli_socket.h"

#include <algorithm>
#include <cstring>

#include "cli.h"
#include "cli_k31.h"
#include "http_api/http_api.h"
#include "lwip/ip.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "network.h"
#include "containers/pipe.h"
#include "cli_shell.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"
#include "tavo_thread.h"
#include "usb_network.h"

#define TAG_SERVER "CliSocketServer"
#define TAG_CLIENT "CliSocketClient"

namespace {

constexpr uint16_t shell_port = 23;
constexpr u8_t backlog = 255;
constexpr size_t pipe_size = 1024;
constexpr uint32_t client_stack = 2048;
constexpr int clients_max = 4;
constexpr uint32_t rx_retry_ms = 10;
// Output lwIP holds queued but could not send (the interface busy) is pushed again this often,
// as long as the retries go on failing for at most tx_retries_max rounds.
constexpr uint32_t tx_retry_ms = 50;
constexpr uint32_t tx_retries_max = 200;
constexpr char refused_line[] = "Shell is available over USB only\r\n";
constexpr char busy_line[] = "Too many shell connections\r\n";

enum : uint32_t {
    CliSocketClientEventTcpTxDone = 1,
    CliSocketClientEventDisconnected = 2,
    CliSocketClientEventShellExit = 4,
    CliSocketClientEventRxHeld = 8,
    CliSocketClientEventTxHeld = 16,
};

struct CliSocketClient {
    struct tcp_pcb* socket;
    TavoSemaphore* tcpip_semaphore;
    TavoSemaphore* tx_semaphore;
    TavoEventLoop* event_loop;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    CliRegistry* main_registry;
    CliShell* shell;
    TavoEventLoopTimer* rx_retry;
    TavoEventLoopTimer* tx_retry;
    struct pbuf* held;  // received, not yet in the pipe (lwIP thread only)
    // Set on lwIP's thread once the client's thread has its pipe and loop: until then what the
    // peer sends is held and a close is remembered.
    bool ready;
    bool peer_gone;
    ip_addr_t peer;
    u16_t peer_port;
    bool via_usb;       // arrived through the USB interface
    bool revoked;       // the gate closed on this session: nothing more passes (lwIP thread only)
    uint32_t tx_failures;  // tcp_output errors in a row
    uint8_t tx_buffer[pipe_size];
};

UsbNetwork* usb_network = nullptr;
int clients = 0;  // lwIP thread only

void client_raise(CliSocketClient* client, uint32_t events) {
    if(!client->ready) {
        if(events & CliSocketClientEventDisconnected) client->peer_gone = true;
        return;
    }
    tavo_event_loop_set_custom_event(client->event_loop, events);
}

// Runs call(client) on lwIP's thread and waits for it.
void client_on_lwip(CliSocketClient* client, void (*call)(CliSocketClient*)) {
    struct Call {
        CliSocketClient* client;
        void (*call)(CliSocketClient*);
    } request{client, call};
    tavo_check(tcpip_callback(
                   [](void* context) {
                       auto* r = static_cast<Call*>(context);
                       r->call(r->client);
                       tavo_semaphore_release(r->client->tcpip_semaphore);
                   },
                   &request) == ERR_OK);
    tavo_check(tavo_semaphore_acquire(client->tcpip_semaphore, TavoWaitForever) == TavoStatusOk);
}

// Loopback, a host on the USB network that holds one of its leases, or anyone while the HTTP
// API is open to everyone (its access mode "enabled").
bool cli_socket_peer_allowed(const ip_addr_t* peer, bool via_usb) {
    if(ip_addr_isloopback(peer) || http_api_access_is_open()) return true;
    if(usb_network == nullptr || !via_usb || !IP_IS_V4(peer)) return false;
    const uint32_t address = ip4_addr_get_u32(ip_2_ip4(peer));
    uint8_t bytes[4];
    memcpy(bytes, &address, sizeof(bytes));
    return usb_network_is_dhcp_addr(usb_network, bytes);
}

// The gate is asked again whenever the session carries data: a session opened while the API
// was open ends with the refusal line once it is not. Input read here is acknowledged, so
// that the close is a clean one.
bool cli_socket_client_gate(CliSocketClient* client) {
    if(client->revoked) return false;
    if(cli_socket_peer_allowed(&client->peer, client->via_usb)) return true;
    client->revoked = true;
    TAVO_LOG_I(TAG_CLIENT, "%s:%d no longer allowed, closing", ipaddr_ntoa(&client->peer), client->peer_port);
    if(client->held != nullptr) {
        tcp_recved(client->socket, client->held->tot_len);
        pbuf_free(client->held);
        client->held = nullptr;
    }
    tcp_write(client->socket, refused_line, sizeof(refused_line) - 1, TCP_WRITE_FLAG_COPY);
    tcp_output(client->socket);
    client_raise(client, CliSocketClientEventDisconnected);
    return false;
}

void cli_socket_client_try_copy_cl2sh(CliSocketClient* client) {
    if(!client->ready) return;
    while(client->held != nullptr && client->socket != nullptr) {
        struct pbuf* first = client->held;
        const size_t room = pipe_spaces_available(client->own_pipe);
        const size_t size = std::min<size_t>({room, first->len, pipe_size});
        if(size == 0) break;
        pipe_send(client->own_pipe, first->payload, size);
        tcp_recved(client->socket, static_cast<u16_t>(size));
        if(size < first->len) {
            pbuf_remove_header(first, size);
            continue;
        }
        client->held = first->next;
        if(client->held) pbuf_ref(client->held);
        pbuf_free(first);  // frees this segment alone: the rest holds its own reference
    }
    if(client->held != nullptr) client_raise(client, CliSocketClientEventRxHeld);
}

// What tcp_write took stays queued in lwIP when tcp_output fails (an interface that is busy):
// it is pushed again later, and only a failure that lasts ends the session.
void cli_socket_client_output(CliSocketClient* client) {
    if(client->socket == nullptr) return;
    err_t err = tcp_output(client->socket);
    if(err == ERR_OK) {
        client->tx_failures = 0;
        return;
    }
    if(++client->tx_failures > tx_retries_max) {
        TAVO_LOG_E(TAG_CLIENT, "tcp_output error: %d, giving up", err);
        client_raise(client, CliSocketClientEventDisconnected);
        return;
    }
    if(client->tx_failures == 1) TAVO_LOG_D(TAG_CLIENT, "tcp_output error: %d, retrying", err);
    client_raise(client, CliSocketClientEventTxHeld);
}

void cli_socket_client_try_copy_sh2cl(CliSocketClient* client) {
    if(client->socket == nullptr) {
        TAVO_LOG_D(TAG_CLIENT, "Socket is null, not copying sh->cl"); // the client has gone
        return;
    }
    if(client->socket->state != ESTABLISHED) {
        // An ordinary disconnect: the shell's last output finds the connection closing.
        TAVO_LOG_D(TAG_CLIENT, "%s:%d not established: %d", ipaddr_ntoa(&client->peer), client->peer_port,
                   client->socket->state);
        return;
    }
    if(!cli_socket_client_gate(client)) return;
    const size_t waiting = pipe_bytes_available(client->own_pipe);
    const size_t batch = std::min<size_t>({tcp_sndbuf(client->socket), 65535, waiting, sizeof(client->tx_buffer)});
    if(batch == 0 || tavo_semaphore_release(client->tx_semaphore) != TavoStatusOk) return;
    pipe_receive(client->own_pipe, client->tx_buffer, batch);
    const u8_t flags = TCP_WRITE_FLAG_COPY | (waiting > batch ? TCP_WRITE_FLAG_MORE : 0);
    err_t err = tcp_write(client->socket, client->tx_buffer, static_cast<u16_t>(batch), flags);
    if(err != ERR_OK) {
        TAVO_LOG_E(TAG_CLIENT, "tcp_write error: %d", err);
        client_raise(client, CliSocketClientEventDisconnected);
        return;
    }
    cli_socket_client_output(client);
}

err_t cli_socket_data_from_client(void* arg, struct tcp_pcb*, struct pbuf* p, err_t err) {
    auto* client = static_cast<CliSocketClient*>(arg);
    if(err != ERR_OK) {
        if(p) pbuf_free(p);
        return ERR_OK;
    }
    if(p == nullptr) {
        client_raise(client, CliSocketClientEventDisconnected);
        return ERR_OK;
    }
    if(!cli_socket_client_gate(client)) {
        if(client->socket != nullptr) tcp_recved(client->socket, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }
    if(client->held) {
        pbuf_cat(client->held, p);
    } else {
        client->held = p;
    }
    cli_socket_client_try_copy_cl2sh(client);
    return ERR_OK;
}

err_t cli_socket_client_tcp_tx_done(void* arg, struct tcp_pcb*, u16_t) {
    client_raise(static_cast<CliSocketClient*>(arg), CliSocketClientEventTcpTxDone);
    return ERR_OK;
}

void cli_socket_client_tcp_err(void* arg, err_t) {
    auto* client = static_cast<CliSocketClient*>(arg);
    client->socket = nullptr;  // lwIP has freed it
    client_raise(client, CliSocketClientEventDisconnected);
}

// At accept: from then on what the peer sends is kept for the shell, even before its greeting.
void cli_socket_client_watch(CliSocketClient* client) {
    tcp_arg(client->socket, client);
    tcp_err(client->socket, cli_socket_client_tcp_err);
    tcp_sent(client->socket, cli_socket_client_tcp_tx_done);
    tcp_recv(client->socket, cli_socket_data_from_client);
}

void cli_socket_client_init_callback(CliSocketClient* client) {
    client->ready = true;
    if(client->peer_gone || client->socket == nullptr) {
        client_raise(client, CliSocketClientEventDisconnected);
        return;
    }
    cli_socket_client_try_copy_cl2sh(client);
}

void cli_socket_client_deinit_callback(CliSocketClient* client) {
    if(client->socket != nullptr) {
        tcp_arg(client->socket, nullptr);
        tcp_err(client->socket, nullptr);
        tcp_sent(client->socket, nullptr);
        tcp_recv(client->socket, nullptr);
        err_t err = tcp_close(client->socket);
        if(err != ERR_OK) {
            TAVO_LOG_W(TAG_CLIENT, "tcp_close failed with err %d, aborting", err);
            tcp_abort(client->socket);
        }
        client->socket = nullptr;
    }
    if(client->held) pbuf_free(client->held);
    client->held = nullptr;
    clients--;
}

void cli_socket_client_data_from_shell(PipeSide*, void* context) {
    auto* client = static_cast<CliSocketClient*>(context);
    client_on_lwip(client, cli_socket_client_try_copy_sh2cl);
}

void cli_socket_client_shell_exit_callback(PipeSide*, void* context) {
    client_raise(static_cast<CliSocketClient*>(context), CliSocketClientEventShellExit);
}

void cli_socket_client_rx_retry(void* context) {
    client_on_lwip(static_cast<CliSocketClient*>(context), cli_socket_client_try_copy_cl2sh);
}

void cli_socket_client_tx_retry(void* context) {
    client_on_lwip(static_cast<CliSocketClient*>(context), cli_socket_client_output);
}

void cli_socket_client_event(uint32_t events, void* context) {
    auto* client = static_cast<CliSocketClient*>(context);
    if(events & CliSocketClientEventTcpTxDone) {
        tavo_semaphore_acquire(client->tx_semaphore, 0);
        // Output held back while the batch was in flight goes now.
        if(pipe_bytes_available(client->own_pipe)) cli_socket_client_data_from_shell(client->own_pipe, client);
    }
    if(events & CliSocketClientEventRxHeld) tavo_event_loop_timer_start(client->rx_retry, rx_retry_ms);
    if(events & CliSocketClientEventTxHeld) tavo_event_loop_timer_start(client->tx_retry, tx_retry_ms);
    if(events & (CliSocketClientEventDisconnected | CliSocketClientEventShellExit)) {
        pipe_set_data_arrived_callback(client->own_pipe, nullptr, TavoEventLoopEvent(0));
        tavo_event_loop_stop(client->event_loop);
    }
}

void cli_socket_client_thread_init(CliSocketClient* client) {
    client->event_loop = tavo_event_loop_alloc();
    tavo_event_loop_set_custom_event_callback(client->event_loop, cli_socket_client_event, client);
    client->rx_retry = tavo_event_loop_timer_alloc(client->event_loop, cli_socket_client_rx_retry,
                                                   TavoEventLoopTimerTypeOnce, client);
    client->tx_retry = tavo_event_loop_timer_alloc(client->event_loop, cli_socket_client_tx_retry,
                                                   TavoEventLoopTimerTypeOnce, client);
    client->tcpip_semaphore = tavo_semaphore_alloc(1, 0);
    client->tx_semaphore = tavo_semaphore_alloc(1, 0);
    PipeSideBundle bundle = pipe_alloc(pipe_size, 1);
    client->own_pipe = bundle.alices_side;
    client->shell_pipe = bundle.bobs_side;
    pipe_attach_to_event_loop(client->own_pipe, client->event_loop);
    pipe_set_callback_context(client->own_pipe, client);
    pipe_set_data_arrived_callback(client->own_pipe, cli_socket_client_data_from_shell, TavoEventLoopEventFlagEdge);
    pipe_set_broken_callback(client->own_pipe, cli_socket_client_shell_exit_callback, TavoEventLoopEventFlagEdge);
    client_on_lwip(client, cli_socket_client_init_callback);
    client->main_registry = static_cast<CliRegistry*>(tavo_record_open(RECORD_CLI));
    client->shell = cli_shell_alloc(cli_main_motd, nullptr, client->shell_pipe, client->main_registry);
    cli_shell_free_pipe_on_exit(client->shell);
    cli_shell_start(client->shell);
}

void cli_socket_client_thread_deinit(CliSocketClient* client) {
    client_on_lwip(client, cli_socket_client_deinit_callback);
    pipe_set_data_arrived_callback(client->own_pipe, nullptr, TavoEventLoopEvent(0));
    pipe_set_broken_callback(client->own_pipe, nullptr, TavoEventLoopEvent(0));
    pipe_detach_from_event_loop(client->own_pipe);
    pipe_free(client->own_pipe);
    cli_shell_join(client->shell);
    cli_shell_free(client->shell);
    tavo_semaphore_free(client->tcpip_semaphore);
    tavo_semaphore_free(client->tx_semaphore);
    tavo_record_close(RECORD_CLI);
    tavo_event_loop_timer_free(client->rx_retry);
    tavo_event_loop_timer_free(client->tx_retry);
    tavo_event_loop_free(client->event_loop);
}

int32_t cli_socket_client_thread(void* context) {
    auto* client = static_cast<CliSocketClient*>(context);
    cli_socket_client_thread_init(client);
    TAVO_LOG_D(TAG_CLIENT, "Started for %s:%d", ipaddr_ntoa(&client->peer), client->peer_port);
    tavo_event_loop_run(client->event_loop);
    TAVO_LOG_D(TAG_CLIENT, "Stopped for %s:%d", client->socket ? ipaddr_ntoa(&client->peer) : "NULL",
               client->socket ? client->peer_port : 0);
    cli_socket_client_thread_deinit(client);
    free(client);
    return 0;
}

void cli_socket_client_thread_state(TavoThread* thread, TavoThreadState state, void*) {
    if(state == TavoThreadStateStopped) tavo_thread_free(thread);
}

void cli_socket_client_start(struct tcp_pcb* pcb, bool via_usb) {
    tavo_check(pcb != nullptr);
    auto* client = static_cast<CliSocketClient*>(calloc(1, sizeof(CliSocketClient)));
    client->socket = pcb;
    ip_addr_copy(client->peer, pcb->remote_ip);
    client->peer_port = pcb->remote_port;
    client->via_usb = via_usb;
    clients++;
    cli_socket_client_watch(client);
    TavoThread* thread = tavo_thread_alloc_ex(TAG_CLIENT, client_stack, cli_socket_client_thread, client);
    tavo_thread_set_state_callback(thread, cli_socket_client_thread_state);
    tavo_thread_start(thread);
}

void cli_socket_refuse(struct tcp_pcb* pcb, const char* line) {
    tcp_write(pcb, line, static_cast<u16_t>(strlen(line)), TCP_WRITE_FLAG_COPY);
    tcp_output(pcb);
    if(tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

err_t cli_socket_accept_callback(void*, struct tcp_pcb* pcb, err_t err) {
    if(err != ERR_OK || pcb == nullptr) {
        TAVO_LOG_E(TAG_SERVER, "Error accepting connection: %d", err);
        return ERR_VAL;
    }
    TAVO_LOG_D(TAG_SERVER, "Accepted %s:%d", ipaddr_ntoa(&pcb->remote_ip), pcb->remote_port);
    const struct netif* input = ip_current_input_netif();
    const bool via_usb = usb_network != nullptr && input != nullptr && input == usb_network->netif;
    if(!cli_socket_peer_allowed(&pcb->remote_ip, via_usb)) {
        cli_socket_refuse(pcb, refused_line);
    } else if(clients >= clients_max) {
        cli_socket_refuse(pcb, busy_line);
    } else {
        cli_socket_client_start(pcb, via_usb);
    }
    return ERR_OK;
}

void cli_socket_init_callback(void*) {
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tavo_check(pcb != nullptr);
    tavo_check(tcp_bind(pcb, IP_ANY_TYPE, shell_port) == ERR_OK);
    struct tcp_pcb* listener = tcp_listen_with_backlog(pcb, backlog);
    tavo_check(listener != nullptr);
    tcp_accept(listener, cli_socket_accept_callback);
    TAVO_LOG_I(TAG_SERVER, "Started");
}

}  // namespace

extern "C" void cli_socket_on_system_start(void) {
    tavo_record_open(RECORD_NETWORK);
    usb_network = static_cast<UsbNetwork*>(tavo_record_open(RECORD_USB_NETWORK));
    tcpip_callback(cli_socket_init_callback, nullptr);
}
