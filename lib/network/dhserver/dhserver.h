/* A small DHCP server (RFC 2131 messages, RFC 2132 options) on lwIP's raw UDP interface,
 * serving one interface from a fixed lease table. Runs on lwIP's core thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t mac[6]; /* all zero: free */
    ip4_addr_t addr;
    uint32_t lease; /* seconds */
} dhcp_entry_t;

typedef struct {
    struct netif* netif;
    ip4_addr_t router; /* 0: none */
    uint16_t port;
    ip4_addr_t dns; /* 0: none */
    const char* domain; /* NULL: none */
    int num_entry;
    dhcp_entry_t* entries;
} dhcp_config_t;

#define DHCP_OPTIONS_SIZE 275

/* The message as it travels, with the options area cut to 275 bytes. */
typedef struct {
    uint8_t dp_op;
    uint8_t dp_htype;
    uint8_t dp_hlen;
    uint8_t dp_hops;
    uint32_t dp_xid;
    uint16_t dp_secs;
    uint16_t dp_flags;
    uint8_t dp_ciaddr[4];
    uint8_t dp_yiaddr[4];
    uint8_t dp_siaddr[4];
    uint8_t dp_giaddr[4];
    uint8_t dp_chaddr[16];
    uint8_t dp_legacy[192];
    uint8_t dp_magic[4];
    uint8_t dp_options[DHCP_OPTIONS_SIZE];
} DHCP_TYPE;

/* (Re)starts the server on the configuration, which must outlive it. */
err_t dhserv_init(dhcp_config_t* config);
/* Removes the server socket, if any. */
void dhserv_free(void);

#ifdef __cplusplus
}
#endif
