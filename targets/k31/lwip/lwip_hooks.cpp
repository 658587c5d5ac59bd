// The input filter: lwIP accepts a packet for any local address on any interface, so a peer on
// another network could otherwise reach the USB network's address as if it were a USB host.
// And the owner's notice of a connection lwIP frees after the peer's last acknowledgement.
#include "lwip_hooks.h"

#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"
#include "lwip/tcp.h"

namespace {
struct netif* guarded_netif = nullptr;
}

extern "C" {

void lwip_hook_set_guarded_netif(struct netif* netif) {
    guarded_netif = netif;
}

int lwip_hook_ip4_input(struct pbuf* p, struct netif* input_netif) {
    if(guarded_netif == nullptr || input_netif == guarded_netif) return 0;
    if(ip4_addr_isany_val(*netif_ip4_addr(guarded_netif)) || p->len < IP_HLEN) return 0;
    const auto* header = static_cast<const struct ip_hdr*>(p->payload);
    ip4_addr_t destination;
    ip4_addr_copy(destination, header->dest);
    if(!ip4_addr_cmp(&destination, netif_ip4_addr(guarded_netif))) return 0;
    pbuf_free(p);
    return 1;
}

// lwIP frees a connection in LAST_ACK once the peer acknowledges our FIN, and tells its owner
// only while the receive side is open. A socket that shut its sending side after the peer's FIN
// came, and then read that FIN, has its receive side shut by the sequential API but still holds
// the pcb: without the notice its close would free the pcb a second time. Opening the receive
// side again (no data can follow the peer's FIN) makes lwIP report ERR_CLSD to the owner first.
int lwip_hook_tcp_input(struct tcp_pcb* pcb) {
    if(pcb->state == LAST_ACK && pcb->errf != nullptr) tcp_clear_flags(pcb, TF_RXCLOSED);
    return 0;
}

}  // extern "C"
