// The input filter: lwIP accepts a packet for any local address on any interface, so a peer on
// another network could otherwise reach the USB network's address as if it were a USB host.
// And the owner's notice of a connection lwIP frees after the peer's last acknowledgement, and
// the end of an acknowledgement loop with a peer whose window is closed.
#include "lwip_hooks.h"

#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

namespace {

struct netif* guarded_netif = nullptr;

// lwIP frees a connection in LAST_ACK once the peer acknowledges our FIN, and tells its owner
// only while the receive side is open. A socket that shut its sending side after the peer's FIN
// came, and then read that FIN, has its receive side shut by the sequential API but still holds
// the pcb: without the notice its close would free the pcb a second time. Opening the receive
// side again (no data can follow the peer's FIN) makes lwIP report ERR_CLSD to the owner first.
void report_freeing_in_last_ack(struct tcp_pcb* pcb) {
    if(pcb->state == LAST_ACK && pcb->errf != nullptr) tcp_clear_flags(pcb, TF_RXCLOSED);
}

// With both windows closed, an empty acknowledgement that acknowledges nothing new and changes
// no window says nothing, but lwIP answers it when its sequence lies past the window (always, as
// that window is empty). A peer whose sequence runs a byte ahead of the window (a window probe's
// byte, a FIN, refused) answers our answer in turn, and so does a second lwIP: the two then
// acknowledge each other without end, at the speed of the link. Such a segment, at our next
// expected byte or one past it, is dropped; one that opens a window, acknowledges data or
// carries a byte still goes in (a keep-alive sits a byte before and is answered as ever).
bool is_empty_ack_into_closed_windows(const struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const struct pbuf* p) {
    if(pcb->state < ESTABLISHED || pcb->state == TIME_WAIT) return false;  // a listener's fields end at its state
    const u16_t flags = TCPH_FLAGS(hdr);
    if((flags & TCP_ACK) == 0 || (flags & (TCP_SYN | TCP_FIN | TCP_RST | TCP_URG)) != 0) return false;
    const u32_t ahead = hdr->seqno - pcb->rcv_nxt;
    return p->tot_len == 0 && ahead <= 1 && hdr->ackno == pcb->lastack && hdr->wnd == 0 && pcb->rcv_wnd == 0 &&
           pcb->snd_wnd == 0;
}

}  // namespace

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

int lwip_hook_tcp_input(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const struct pbuf* p) {
    if(is_empty_ack_into_closed_windows(pcb, hdr, p)) return 1;
    report_freeing_in_last_ack(pcb);
    return 0;
}

}  // extern "C"
