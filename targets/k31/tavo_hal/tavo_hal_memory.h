#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    uint32_t size_bytes;
} TavoHalMemoryRegion;

typedef enum {
    TavoHalMemoryHeapTrackModeNone = 0,
    TavoHalMemoryHeapTrackModeMain = 1,
    TavoHalMemoryHeapTrackModeTree = 2,
    TavoHalMemoryHeapTrackModeAll = 3,
} TavoHalMemoryHeapTrackMode;

/* The heap's region; this target has only index 0. */
const TavoHalMemoryRegion* tavo_hal_memory_get_region(uint32_t index);
/* No secondary pool on this target: NULL. */
void* tavo_hal_memory_alloc(size_t size);
size_t tavo_hal_memory_get_free(void);
size_t tavo_hal_memory_max_pool_block(void);
TavoHalMemoryHeapTrackMode tavo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
