/*
 * Reserves the heap as one static array and hands it out through a one-entry region table; the
 * other functions answer that no further pool or tracking exists.
 */
#include "tavo_hal_memory.h"

#include "tavo_crash.h"

namespace {

// The RAM between the end of static data and the main stack.
constexpr uint32_t tavo_hal_memory_heap_size = 2455464;

alignas(8) uint8_t tavo_hal_memory_heap[tavo_hal_memory_heap_size];

const TavoHalMemoryRegion tavo_hal_memory_regions[] = {
    {tavo_hal_memory_heap, tavo_hal_memory_heap_size},
};

} // namespace

const TavoHalMemoryRegion* tavo_hal_memory_get_region(uint32_t index) {
    // The table has one entry, so index 1 would already read past it.
    tavo_check(index == 0);
    return &tavo_hal_memory_regions[index];
}

void* tavo_hal_memory_alloc(size_t) {
    return nullptr;
}

size_t tavo_hal_memory_get_free(void) {
    return 0;
}

size_t tavo_hal_memory_max_pool_block(void) {
    return 0;
}

TavoHalMemoryHeapTrackMode tavo_hal_memory_get_heap_track_mode(void) {
    return TavoHalMemoryHeapTrackModeNone;
}
