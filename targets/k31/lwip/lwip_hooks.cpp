// The input filter: lwIP accepts a packet for any local address on any interface, so a peer on
// another network could otherwise reach the USB network's address as if it were a USB host.
// A new connection from the port of one still in TIME_WAIT here; the owner's notice of a
// connection lwIP frees after the peer's last acknowledgement, and the end of an acknowledgement
// loop with a peer whose window is closed.
#include "lwip_hooks.h"

#include "lwip/def.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/tcp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace {

struct netif* guarded_netif = nullptr;

bool reaches_guarded_address_from_elsewhere(const struct pbuf* p, const struct netif* input_netif) {
    if(guarded_netif == nullptr || input_netif == guarded_netif) return false;
    if(ip4_addr_isany_val(*netif_ip4_addr(guarded_netif)) || p->len < IP_HLEN) return false;
    const auto* header = static_cast<const struct ip_hdr*>(p->payload);
    ip4_addr_t destination;
    ip4_addr_copy(destination, header->dest);
    return ip4_addr_cmp(&destination, netif_ip4_addr(guarded_netif));
}

// The TCP header of an unfragmented IPv4 packet whose first buffer holds both headers, or nullptr.
const struct tcp_hdr* tcp_header_of(const struct pbuf* p) {
    if(p->len < IP_HLEN) return nullptr;
    const auto* ip = static_cast<const struct ip_hdr*>(p->payload);
    const u16_t ip_length = IPH_HL_BYTES(ip);
    if(IPH_V(ip) != 4 || IPH_PROTO(ip) != IP_PROTO_TCP || ip_length < IP_HLEN) return nullptr;
    if((lwip_ntohs(IPH_OFFSET(ip)) & (IP_OFFMASK | IP_MF)) != 0) return nullptr;
    const u16_t total = lwip_ntohs(IPH_LEN(ip));
    if(total < ip_length + TCP_HLEN || total > p->tot_len || p->len < ip_length + TCP_HLEN) return nullptr;
    return reinterpret_cast<const struct tcp_hdr*>(static_cast<const u8_t*>(p->payload) + ip_length);
}

// A peer that connects again from the port of a connection we closed first a moment ago (a host
// whose port range turns over quickly under many short connections) finds our end of it in
// TIME_WAIT for two segment lifetimes. lwIP answers such a SYN with an acknowledgement and keeps
// the TIME_WAIT against the peer's reset, so the peer tries again and again for up to minutes. A
// SYN whose sequence lies past all the old connection received cannot be one of its segments:
// as other stacks do, the TIME_WAIT ends, and the SYN goes on to the listener.
void end_time_wait_for_new_connection(const struct pbuf* p) {
    const struct tcp_hdr* tcp = tcp_header_of(p);
    if(tcp == nullptr || (TCPH_FLAGS(tcp) & (TCP_SYN | TCP_ACK | TCP_RST | TCP_FIN)) != TCP_SYN) return;
    const auto* ip = static_cast<const struct ip_hdr*>(p->payload);
    ip4_addr_t source, destination;
    ip4_addr_copy(source, ip->src);
    ip4_addr_copy(destination, ip->dest);
    const u16_t source_port = lwip_ntohs(tcp->src), destination_port = lwip_ntohs(tcp->dest);
    for(struct tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
        if(pcb->remote_port != source_port || pcb->local_port != destination_port ||
           !ip4_addr_cmp(ip_2_ip4(&pcb->remote_ip), &source) || !ip4_addr_cmp(ip_2_ip4(&pcb->local_ip), &destination)) {
            continue;
        }
        if(TCP_SEQ_GT(lwip_ntohl(tcp->seqno), pcb->rcv_nxt)) lwip_port_abort_time_wait(pcb);
        return;
    }
}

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
    if(reaches_guarded_address_from_elsewhere(p, input_netif)) {
        pbuf_free(p);
        return 1;
    }
    end_time_wait_for_new_connection(p);
    return 0;
}

int lwip_hook_tcp_input(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const struct pbuf* p) {
    if(is_empty_ack_into_closed_windows(pcb, hdr, p)) return 1;
    report_freeing_in_last_ack(pcb);
    return 0;
}

}  // extern "C"
