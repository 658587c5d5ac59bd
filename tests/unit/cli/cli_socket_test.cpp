// The TCP shell over lwIP's loopback interface, with the interface down for a while.
#include <string>

#include <gtest/gtest.h>

#include "cli.h"
#include "cli_commands_common.h"
#include "cli_socket.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "lwip_client.hpp"
#include "network.h"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "usb_network.h"

namespace {

constexpr uint16_t kShellPort = 23;

// The loopback interface goes down for a while: lwIP keeps what the shell wrote queued and
// tcp_output reports that it has no route.
void set_loopback(void* up) {
    for(struct netif* n = netif_list; n != nullptr; n = n->next) {
        if(n->name[0] != 'l' || n->name[1] != 'o') continue;
        if(up != nullptr) netif_set_up(n);
        else netif_set_down(n);
    }
}

void start_shell_server() {
    static int loader_stand_in;
    if(!tavo_record_exists("loader")) tavo_record_create("loader", &loader_stand_in);
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command_ex(registry, "echo", CliCommandFlagDefault, cli_command_echo, nullptr, 2048);
    tavo_record_create(RECORD_CLI, registry);
    static UsbNetwork no_usb_network{};  // unplugged: the shell serves loopback only
    tavo_record_create(RECORD_USB_NETWORK, &no_usb_network);
    network_on_system_start();
    network_init_current_thread(tavo_record_open(RECORD_NETWORK));
    cli_socket_on_system_start();
    tavo_delay_ms(100);
}

// Reads until `text` arrived or the peer closed or went quiet; what arrived.
std::string read_until(int s, const std::string& text) {
    std::string got;
    char buffer[256];
    while(got.find(text) == std::string::npos) {
        ssize_t n = lwip_recv(s, buffer, sizeof(buffer), 0);
        if(n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

TEST(CliSocket, OutputTheInterfaceCouldNotTakeIsSentAgain) {
    tavotest::run_hal([] {
        start_shell_server();
        int s = lwipclient::connect_to(kShellPort, 5);
        ASSERT_GE(s, 0);
        // The greeting meets an interface that is down.
        tcpip_callback(set_loopback, nullptr);
        tavo_delay_ms(300);
        tcpip_callback(set_loopback, &s);
        std::string greeting = read_until(s, ">: ");
        EXPECT_NE(greeting.find("Command Line Interface"), std::string::npos) << greeting;
        ASSERT_TRUE(lwipclient::send_all(s, "echo still-here\r"));
        EXPECT_NE(read_until(s, "still-here\r\n").find("\r\nstill-here\r\n"), std::string::npos);
        lwip_close(s);
    });
}

}  // namespace
