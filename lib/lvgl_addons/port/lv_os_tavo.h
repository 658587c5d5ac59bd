/* The graphics layer's threads, mutexes and thread synchronisation on the runtime's threads,
 * Normal (non-recursive) mutexes and thread flag 1. */
#pragma once

#include <stdbool.h>

#include "tavo_mutex.h"
#include "tavo_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    TavoThread* tavo_thread;
    void (*callback)(void*);
    void* user_data;
} lv_thread_t;

typedef struct {
    TavoMutex* tavo_mutex;
} lv_mutex_t;

/* One waiting thread; a signal given while nobody waits is remembered once. */
typedef struct {
    TavoThreadId sync_thread;
    bool sync_pending;
} lv_thread_sync_t;

/* The runtime priority of each graphics-layer thread priority, Lowest to Highest. */
extern const TavoThreadPriority lv_prio_map[5];

/* Acquire with a time limit in ms: for a reader that must not wait long for the global lock. */
bool lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout);

#ifdef __cplusplus
}
#endif
