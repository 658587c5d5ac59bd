// Host OS layer for the graphics layer: host threads and mutexes, plus probes for tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct { void* impl; const char* name; int prio; size_t stack_size; } lv_thread_t;
typedef struct { void* impl; } lv_mutex_t;
typedef struct { void* impl; } lv_thread_sync_t;

void lv_host_assert_failed(void);
// Number of lv_mutex_lock calls so far, on any mutex.
uint32_t lv_host_lock_count(void);
// Largest free heap block reported to the graphics layer.
void lv_host_set_largest_free(size_t bytes);
// The last thread created through the OS layer.
const lv_thread_t* lv_host_last_thread(void);

#ifdef __cplusplus
}
#endif
