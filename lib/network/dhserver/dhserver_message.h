/* The DHCP server's message handling, apart from the socket: what a request asks for, which
 * lease answers it, and the answer itself. */
#pragma once

#include "dhserver.h"

enum {
    DHCP_DISCOVER = 1,
    DHCP_OFFER = 2,
    DHCP_REQUEST = 3,
    DHCP_ACK = 5,
};

/* The decision on one request: the answer's type (0: no answer) and its lease. */
typedef struct {
    uint8_t answer;
    dhcp_entry_t* lease;
} DhservDecision;

/* The value of option `code` in the options area, with its length; NULL when absent. The walk
 * skips pad bytes, stops at the end option and never reads past the area. */
const uint8_t* dhserv_option_find(const uint8_t* options, size_t size, uint8_t code, uint8_t* length);

/* Decides on a request of `size` received bytes (the rest of the message zero). A REQUEST frees
 * the client's old lease here; the new one is recorded by dhserv_lease_commit. */
DhservDecision dhserv_decide(dhcp_config_t* config, const DHCP_TYPE* message, size_t size);

/* Turns the request in `message` into the decided answer from `server` with `netmask`. */
void dhserv_answer_build(const dhcp_config_t* config, const DhservDecision* decision,
                         const ip4_addr_t* server, const ip4_addr_t* netmask, DHCP_TYPE* message);

/* Records the client of an ACK as the holder of its lease. */
void dhserv_lease_commit(const DhservDecision* decision, const DHCP_TYPE* message);
