/* lwIP configuration of this system: the core on its own thread "LwipWorker" over the kernel
 * port of sys_arch.cpp, IPv4 only, every buffer from the runtime heap. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* lwip_port_mem_malloc(size_t size);
void* lwip_port_mem_calloc(size_t count, size_t size);
void lwip_port_mem_free(void* pointer);
/* Bytes lwIP holds now, charged as requested plus an 8-byte header, and the most it may hold. */
size_t lwip_port_mem_in_use(void);
size_t lwip_port_mem_budget(void);
/* Trims the TIME_WAIT pcbs to their cap, and after a refused allocation drops them all and
 * resets the connections still closing whose owners let them go; run through
 * LWIP_TCPIP_THREAD_ALIVE on the core thread. */
void lwip_port_housekeeping(void);
/* Core checks, called through LWIP_ASSERT_CORE_LOCKED and LWIP_MARK_TCPIP_THREAD. */
void sys_mark_tcpip_thread(void);
void sys_check_core_locking(void);
#ifdef __cplusplus
}
#endif

#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 0
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()

/* Every allocation goes through the runtime's try-allocate, so running out of heap fails the
 * one buffer instead of halting the system. With the pools on the heap lwIP's MEMP_NUM_* counts
 * bound nothing, so the port bounds the stack itself: all of lwIP together holds at most a
 * quarter of the heap (a refused buffer is a dropped packet, which TCP retransmits), and at most
 * 64 connections wait in TIME_WAIT (about 250 bytes each; the oldest go first, as lwIP's own
 * tcp_kill_timewait does when an allocation fails). */
#define LWIP_PORT_HEAP_SHARE_DIVISOR 4
#define LWIP_PORT_TCP_TIME_WAIT_MAX 64
#define LWIP_TCPIP_THREAD_ALIVE() lwip_port_housekeeping()
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define mem_clib_malloc lwip_port_mem_malloc
#define mem_clib_calloc lwip_port_mem_calloc
#define mem_clib_free lwip_port_mem_free
#define MEM_ALIGNMENT 8
#define MEM_SIZE (64 * 1024)

#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 4096
#define TCPIP_THREAD_PRIO 16
/* Room for every datagram of one USB network transfer block (at most 64), which the USB thread
 * hands over before the core thread gets to run, besides calls other threads queued already. */
#define TCPIP_MBOX_SIZE (64 + 16)
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_RAW_RECVMBOX_SIZE 8
#define DEFAULT_UDP_RECVMBOX_SIZE 8
#define DEFAULT_TCP_RECVMBOX_SIZE 16
#define DEFAULT_ACCEPTMBOX_SIZE 8

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_IGMP 1
#define LWIP_DHCP 1
#define LWIP_AUTOIP 0
#define LWIP_DNS 0

#define TCP_MSS 1460
#define TCP_WND (8 * TCP_MSS)
#define TCP_SND_BUF (8 * TCP_MSS)
#define TCP_SND_QUEUELEN 32
/* Each out-of-order segment holds a whole receive buffer however few bytes it carries. */
#define TCP_OOSEQ_MAX_PBUFS 8
#define MEMP_NUM_TCP_PCB 16
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_NETCONN 16
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 8)
#define PBUF_POOL_SIZE 32
#define PBUF_POOL_BUFSIZE 1536
#define ETH_PAD_SIZE 2

#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 1
#define LWIP_LOOPBACK_MAX_PBUFS 16
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NUM_NETIF_CLIENT_DATA 1

#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 1
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define LWIP_NETCONN_THREAD_SEM_GET() sys_arch_netconn_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() sys_arch_netconn_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE() sys_arch_netconn_sem_free()

/* DHCP clients send from 0.0.0.0, which lwIP otherwise drops as a broadcast source. */
#define LWIP_IP_ACCEPT_UDP_PORT(port) ((port) == PP_NTOHS(67))

#define LWIP_MDNS_RESPONDER 1
#define MDNS_MAX_SERVICES 2

/* Packets for an address of the USB network reach the stack only through the USB interface. */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
#define LWIP_HOOK_IP4_INPUT(pbuf, input_netif) lwip_hook_ip4_input((pbuf), (input_netif))
/* A connection lwIP frees in LAST_ACK is always reported to the owner that still holds it, and
 * an empty acknowledgement into closed windows is not answered. */
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) lwip_hook_tcp_input(pcb, hdr, p)
/* Without the hook lwIP counts initial sequence numbers up from a constant by its timer ticks. */
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) LWIP_RAND()

#define LWIP_STATS 1
#define SYS_STATS 1
#define LWIP_STATS_DISPLAY 0

/* The packaged sockets.c takes the address length through these; lwIP's own address types
 * carry it in sin_len. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin) ((sin)->sin_len = sizeof(struct sockaddr_in))
#define IPADDR_SOCKADDR_GET_LEN(addr) ((addr)->sa.sa_len)
