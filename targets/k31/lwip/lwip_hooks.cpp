// The input filter: lwIP accepts a packet for any local address on any interface, so a peer on
// another network could otherwise reach the USB network's address as if it were a USB host.
#include "lwip_hooks.h"

#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"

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

}  // extern "C"
