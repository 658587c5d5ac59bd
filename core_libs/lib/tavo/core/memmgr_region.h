#pragma once

/* Block logic of the runtime heap, without locking (the heap holds the scheduler suspended
 * around every call). */

#include <stddef.h>
#include <stdint.h>

/* In front of every block. `next` is the byte offset of the next free block from the byte
 * before the region (so 0 means none); bit 31 of `size` is set while the block is allocated. */
typedef struct {
    uint32_t next;
    uint32_t size;
} MemmgrBlock;

#define MEMMGR_BLOCK_ALLOCATED 0x80000000U
#define MEMMGR_HEADER_SIZE ((uint32_t)sizeof(MemmgrBlock))
#define MEMMGR_ALIGNMENT 8U
/* A split leaves a free block behind only when more than this would remain. */
#define MEMMGR_MIN_SPLIT 16U

typedef struct {
    uint8_t* start;
    uint32_t size;
    MemmgrBlock head; /* start record, outside the region */
    MemmgrBlock* end; /* end sentinel, the last 8 bytes of the region */
    uint32_t free_bytes;
    uint32_t minimum_free_bytes;
} MemmgrRegion;

#ifdef __cplusplus
extern "C" {
#endif

/* Start rounded up and end rounded down to 8 bytes; one free block up to the end sentinel. */
void memmgr_region_init(MemmgrRegion* region, void* start, size_t size);

/* Size of the block for a payload of `size` bytes, or 0 when none can be made. */
uint32_t memmgr_region_wanted(uint32_t size);

/* First fit for a block of `wanted` bytes (header included), split when more than
 * MEMMGR_MIN_SPLIT bytes would remain; counts it, marks it allocated. NULL when none fits. */
MemmgrBlock* memmgr_region_take(MemmgrRegion* region, uint32_t wanted);

/* Gives a block (allocated bit clear) back: counts its bytes as free and links it into the
 * free list, merged with free neighbours. */
void memmgr_region_give(MemmgrRegion* region, MemmgrBlock* block);

MemmgrBlock* memmgr_region_first_free(MemmgrRegion* region);
MemmgrBlock* memmgr_region_next_free(MemmgrRegion* region, MemmgrBlock* block);

#ifdef __cplusplus
}
#endif
