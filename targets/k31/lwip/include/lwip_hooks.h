/* lwIP hooks of this system. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
struct tcp_hdr;
struct tcp_pcb;

/* Drops (and frees) an IPv4 packet addressed to the guarded interface's address that arrived
 * on another interface; returns 1 then, 0 to let lwIP go on. A SYN that opens a connection anew
 * from the peer's port of one that is in TIME_WAIT here ends that TIME_WAIT first (see the
 * source). */
int lwip_hook_ip4_input(struct pbuf* p, struct netif* input_netif);

/* Frees a TIME_WAIT pcb and tells its owner, if any (lwip_limits.cpp). Core thread only. */
void lwip_port_abort_time_wait(struct tcp_pcb* pcb);

/* Runs before lwIP hands a segment to its connection (a listener's pcb too), with the header in
 * host byte order and `p` at the payload: 0 to go on, else the segment is dropped. */
int lwip_hook_tcp_input(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const struct pbuf* p);

/* The interface whose address only its own link may reach (NULL: none). Core thread only. */
void lwip_hook_set_guarded_netif(struct netif* netif);

#ifdef __cplusplus
}
#endif
