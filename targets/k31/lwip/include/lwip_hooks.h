/* lwIP hooks of this system. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
struct tcp_pcb;

/* Drops (and frees) an IPv4 packet addressed to the guarded interface's address that arrived
 * on another interface; returns 1 then, 0 to let lwIP go on. */
int lwip_hook_ip4_input(struct pbuf* p, struct netif* input_netif);

/* Runs before lwIP hands a segment to its connection (a listener's pcb too); always 0: go on. */
int lwip_hook_tcp_input(struct tcp_pcb* pcb);

/* The interface whose address only its own link may reach (NULL: none). Core thread only. */
void lwip_hook_set_guarded_netif(struct netif* netif);

#ifdef __cplusplus
}
#endif
