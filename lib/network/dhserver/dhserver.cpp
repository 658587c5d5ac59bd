// The DHCP server's socket on lwIP's raw UDP interface (core thread only).
#include "dhserver.h"

#include <cstring>

#include "dhserver_message.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace {

struct udp_pcb* dhserv_pcb = nullptr;
dhcp_config_t* dhserv_config = nullptr;
// One buffer holds the request and then the answer built over it. This works because lwIP's core
// thread handles one packet at a time.
DHCP_TYPE dhserv_message;

void dhserv_answer_send(const DhservDecision& decision, u16_t port) {
    struct netif* netif = dhserv_config->netif;
    // Allocated before the lease is committed, so without memory for the answer no new holder is
    // recorded.
    struct pbuf* answer = pbuf_alloc(PBUF_TRANSPORT, sizeof(DHCP_TYPE), PBUF_POOL);
    if(answer == nullptr) return;
    dhserv_lease_commit(&decision, &dhserv_message);
    dhserv_answer_build(dhserv_config, &decision, netif_ip4_addr(netif), netif_ip4_netmask(netif),
                        &dhserv_message);
    pbuf_take(answer, &dhserv_message, sizeof(DHCP_TYPE));
    udp_sendto_if(dhserv_pcb, answer, IP_ADDR_BROADCAST, port, netif);
    pbuf_free(answer);
}

void dhserv_receive(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t port) {
    // Clearing drops the previous message; after a short request the options area then ends in
    // zeros, which the option walk skips as padding.
    memset(&dhserv_message, 0, sizeof(dhserv_message));
    const u16_t size = pbuf_copy_partial(p, &dhserv_message, sizeof(dhserv_message), 0);
    pbuf_free(p);
    const DhservDecision decision = dhserv_decide(dhserv_config, &dhserv_message, size);
    if(decision.answer != 0) dhserv_answer_send(decision, port);
}

}  // namespace

extern "C" {

err_t dhserv_init(dhcp_config_t* config) {
    udp_init();
    // The old socket goes first, so if a restart fails no server is left running.
    dhserv_free();
    dhserv_pcb = udp_new();
    if(dhserv_pcb == nullptr) return ERR_MEM;
    udp_bind_netif(dhserv_pcb, config->netif);
    err_t err = udp_bind(dhserv_pcb, IP_ADDR_ANY, config->port);
    if(err != ERR_OK) {
        dhserv_free();
        return err;
    }
    // Set before the callback is registered, since dhserv_receive uses it without a null check.
    dhserv_config = config;
    udp_recv(dhserv_pcb, dhserv_receive, nullptr);
    return ERR_OK;
}

void dhserv_free(void) {
    if(dhserv_pcb == nullptr) return;
    udp_remove(dhserv_pcb);
    dhserv_pcb = nullptr;
}

}  // extern "C"
