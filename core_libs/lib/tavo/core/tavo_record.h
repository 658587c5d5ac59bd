#pragma once

/* The registry of named shared objects: a service publishes its object under a fixed name and
 * users open it by name, blocking until it exists. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the registry; called by tavo_init. */
void tavo_record_init(void);

void tavo_record_create(const char* name, void* data);
void* tavo_record_open(const char* name);
/* As tavo_record_open, but NULL (and not held) when the record is not there within `timeout_ms`. */
void* tavo_record_open_timeout(const char* name, uint32_t timeout_ms);
void tavo_record_close(const char* name);
/* False, changing nothing, while somebody still holds the record open. */
bool tavo_record_destroy(const char* name);
bool tavo_record_exists(const char* name);

#ifdef __cplusplus
}
#endif
