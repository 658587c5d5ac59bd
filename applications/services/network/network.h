/* The IP stack's start and the record "network", which exists once the stack runs. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NETWORK "network"

/* Start hook: starts lwIP's core thread and creates the record "network". */
void network_on_system_start(void);

/* Per-thread set-up and clean-up for threads that use lwIP's sockets or netconns. */
void network_init_current_thread(void* network);
void network_deinit_current_thread(void* network);

#ifdef __cplusplus
}
#endif
