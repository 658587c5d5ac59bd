/*
 * Checks the network service from the outside: that its record appears only once the stack has
 * started, and that blocking sockets carry data between two threads over loopback. A thread that
 * uses sockets calls network_init_current_thread first and network_deinit_current_thread when it
 * is done.
 */
#include <atomic>
#include <cstring>

#include "lwip/sockets.h"
#include "network.h"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

TEST(Network, OpenersWaitForTheStack) {
    tavotest::run([] {
        std::atomic<bool> opened{false};
        TavoThread* opener = tavotest::spawn("opener", TavoThreadPriorityHigh, [&] {
            // Blocks until the record exists. The record carries no data, so a successful open
            // yields nullptr.
            EXPECT_EQ(tavo_record_open(RECORD_NETWORK), nullptr);
            opened = true;
            tavo_record_close(RECORD_NETWORK);
        });
        // Gives the opener time to reach the open and block there, so that the check below means
        // something.
        tavo_delay_ms(10);
        EXPECT_FALSE(opened);
        network_on_system_start();
        tavo_thread_join(opener);
        tavo_thread_free(opener);
        EXPECT_TRUE(opened);
        EXPECT_TRUE(tavo_record_exists(RECORD_NETWORK));
    });
}

// Sockets work end to end over the loopback interface from prepared threads.
TEST(Network, SocketEchoOverLoopback) {
    tavotest::run([] {
        network_on_system_start();
        void* network = tavo_record_open(RECORD_NETWORK);
        network_init_current_thread(network);
        int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = lwip_htons(7);
        address.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
        ASSERT_EQ(lwip_bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
        // Listening starts before the server thread exists, so the client can connect even if
        // lwip_accept has not been called yet.
        ASSERT_EQ(lwip_listen(listener, 1), 0);
        TavoThread* server = tavotest::spawn("echo", TavoThreadPriorityNormal, [&] {
            network_init_current_thread(network);
            int peer = lwip_accept(listener, nullptr, nullptr);
            char buffer[16];
            ssize_t got = lwip_recv(peer, buffer, sizeof(buffer), 0);
            if(got > 0) lwip_send(peer, buffer, static_cast<size_t>(got), 0);
            lwip_close(peer);
            network_deinit_current_thread(network);
        });
        int client = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(lwip_connect(client, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(lwip_send(client, "ping", 4, 0), 4);
        // Zeroed and larger than the reply, so the four received bytes are followed by a
        // terminator for EXPECT_STREQ.
        char reply[8] = {};
        EXPECT_EQ(lwip_recv(client, reply, sizeof(reply), 0), 4);
        EXPECT_STREQ(reply, "ping");
        lwip_close(client);
        // The server thread uses listener and network by reference, so it must end before the
        // listener is closed and these locals go away.
        tavo_thread_join(server);
        tavo_thread_free(server);
        lwip_close(listener);
        network_deinit_current_thread(network);
        tavo_record_close(RECORD_NETWORK);
    });
}

}  // namespace
