/*
 * Declares a mutex for threads, plain or recursive, over a FreeRTOS semaphore held inside the
 * struct.
 */
#pragma once

#include <FreeRTOS.h>
#include <semphr.h>

#include "tavo_base.h"
#include "tavo_event_loop_link.h"
#include "tavo_thread_id.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoMutexTypeNormal = 0,
    TavoMutexTypeRecursive = 1,
} TavoMutexType;

typedef struct {
    StaticSemaphore_t container;
    TavoEventLoopLink event_loop_link;
    /* Set at allocation and read by each acquire and release, so it must not change afterwards. */
    TavoMutexType type;
} TavoMutex;

TavoMutex* tavo_mutex_alloc(TavoMutexType type);
void tavo_mutex_free(TavoMutex* mutex);
TavoStatus tavo_mutex_acquire(TavoMutex* mutex, uint32_t timeout);
TavoStatus tavo_mutex_release(TavoMutex* mutex);
TavoThreadId tavo_mutex_get_owner(TavoMutex* mutex);

#ifdef __cplusplus
}
#endif
