// The HTTP layer on lwIP's sockets: a manager thread serves over the loopback interface, the
// test thread is the client.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lwip/sockets.h"
#include "lwip_client.hpp"
#include "memmgr.h"
#include "mongoose.h"
#include "network.h"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"

// Platform hooks the firmware supplies elsewhere.
uint64_t mg_millis(void) {
    return static_cast<uint64_t>(tavo_get_tick()) * 1000u / tavo_kernel_get_tick_frequency();
}
bool mg_random(void* buf, size_t len) {
    memset(buf, 0x5a, len);
    return true;
}
void mg_log_prefix(int, const char*, int, const char* fname) { fprintf(stderr, "mg %s ", fname); }
void mg_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

namespace {

constexpr uint16_t kPort = 8081;

struct Server {
    mg_mgr mgr{};
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> last_id{0};
    TavoThread* thread = nullptr;
};

void on_event(mg_connection* c, int ev, void* ev_data) {
    auto* server = static_cast<Server*>(c->fn_data);
    if(ev == MG_EV_ACCEPT) server->last_id = c->id;
    if(ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<mg_http_message*>(ev_data);
        if(mg_match(hm->uri, mg_str("/ws"), nullptr)) return mg_ws_upgrade(c, hm, nullptr);
        if(mg_match(hm->uri, mg_str("/later"), nullptr)) return;  // answered by a wake-up
        mg_http_reply(c, 200, "", "got %.*s\n", static_cast<int>(hm->uri.len), hm->uri.buf);
    }
    if(ev == MG_EV_WAKEUP) {
        auto* data = static_cast<struct mg_str*>(ev_data);
        mg_http_reply(c, 200, "", "woken %.*s\n", static_cast<int>(data->len), data->buf);
    }
}

// Starts lwIP and a manager thread listening on the loopback interface.
void start(Server* server) {
    network_on_system_start();
    void* network = tavo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    server->thread = tavotest::spawn("mgr", TavoThreadPriorityNormal, [server, network] {
        network_init_current_thread(network);
        mg_mgr_init(&server->mgr);
        ASSERT_TRUE(mg_wakeup_init(&server->mgr));
        ASSERT_NE(mg_http_listen(&server->mgr, "http://0.0.0.0:8081", on_event, server), nullptr);
        while(!server->stop) mg_mgr_poll(&server->mgr, 20);
        mg_mgr_free(&server->mgr);
        network_deinit_current_thread(network);
    });
    tavo_delay_ms(50);
}

void stop(Server* server) {
    server->stop = true;
    tavo_thread_join(server->thread);
    tavo_thread_free(server->thread);
    mg_mem_configure(nullptr);
}

int connect_loopback() {
    return lwipclient::connect_to(kPort);
}

void send_all(int s, const std::string& data) {
    EXPECT_TRUE(lwipclient::send_all(s, data));
}

using lwipclient::receive;

std::string exchange(const std::string& request) {
    return lwipclient::exchange(kPort, request);
}

TEST(MongooseLwip, RequestsAreServedAndBuffersReturn) {
    tavotest::run([] {
        Server server;
        start(&server);
        std::string reply = exchange("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\n\r\ngot /a\n"), std::string::npos) << reply;
        reply = exchange("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
        tavo_delay_ms(100);
        EXPECT_EQ(mg_mem_buffered(), 0u);
        stop(&server);
    });
}

TEST(MongooseLwip, WakeupFromAnotherThreadReachesItsConnection) {
    tavotest::run([] {
        Server server;
        start(&server);
        int s = connect_loopback();
        send_all(s, "GET /later HTTP/1.1\r\n\r\n");
        tavo_delay_ms(50);
        ASSERT_NE(server.last_id.load(), 0ul);
        EXPECT_TRUE(mg_wakeup(&server.mgr, server.last_id, "now", 3));
        std::string reply = receive(s, 1);
        reply += receive(s, 60 - reply.size());
        EXPECT_NE(reply.find("woken now\n"), std::string::npos) << reply;
        lwip_close(s);
        stop(&server);
    });
}

// Memory short for one more connection, by the budget or by the reserve beyond the largest free
// block: the peer hears 503 instead of the heap running dry.
TEST(MongooseLwip, ShortMemoryRefusesWith503) {
    tavotest::run([] {
        const mg_mem_config configs[] = {
            {memmgr_try_alloc, memmgr_heap_get_max_free_block, 4096, 64 * 1024},
            {memmgr_try_alloc, memmgr_heap_get_max_free_block, 0, memmgr_get_total_heap()},
        };
        Server server;
        start(&server);
        for(const mg_mem_config& config : configs) {
            mg_mem_configure(&config);
            std::string reply = exchange("GET /a HTTP/1.1\r\n\r\n");
            EXPECT_EQ(reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << reply;
        }
        stop(&server);
    });
}

// Upgrades a fresh connection on /ws; the socket, or -1 when the 101 did not come.
int ws_connect() {
    int s = connect_loopback();
    send_all(s,
             "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    while(head.find("\r\n\r\n") == std::string::npos) {
        std::string more = receive(s, 1);
        if(more.empty()) break;
        head += more;
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    if(head.rfind("HTTP/1.1 101 ", 0) == 0) return s;
    lwip_close(s);
    return -1;
}

// The status of the close frame the server sent, read until it closed; 0 without one.
unsigned close_status(int s) {
    std::string reply = receive(s);
    lwip_close(s);
    if(reply.size() < 4 || static_cast<uint8_t>(reply[0]) != 0x88 || reply[1] != 2) return 0;
    return (static_cast<uint8_t>(reply[2]) << 8) | static_cast<uint8_t>(reply[3]);
}

// A masked close frame with a one-byte payload, which no status can be.
TEST(MongooseLwip, OneByteClosePayloadClosesWith1002) {
    tavotest::run([] {
        Server server;
        start(&server);
        int s = ws_connect();
        ASSERT_GE(s, 0);
        const char frame[] = {'\x88', '\x81', 1, 2, 3, 4, 'x'};
        send_all(s, std::string(frame, sizeof(frame)));
        EXPECT_EQ(close_status(s), 1002u);
        stop(&server);
    });
}

// A message larger than the buffer budget leaves: the WebSocket closes with 1011, the heap is
// not asked for it.
TEST(MongooseLwip, MessageBeyondTheBudgetClosesWith1011) {
    tavotest::run([] {
        Server server;
        start(&server);
        int s = ws_connect();
        ASSERT_GE(s, 0);
        const mg_mem_config tight = {memmgr_try_alloc, memmgr_heap_get_max_free_block, 16 * 1024, 64 * 1024};
        mg_mem_configure(&tight);
        const size_t size = 40000;
        std::string frame = {'\x82', '\xfe', static_cast<char>(size >> 8), static_cast<char>(size & 0xff), 1, 2, 3, 4};
        frame.append(size, 'b');
        lwipclient::send_all(s, frame);  // the server may close before it has all
        EXPECT_EQ(close_status(s), 1011u);
        tavo_delay_ms(100);
        EXPECT_EQ(mg_mem_buffered(), 0u);
        stop(&server);
    });
}

}  // namespace
