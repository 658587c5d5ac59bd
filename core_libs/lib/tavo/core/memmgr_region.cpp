/*
 * Divides a byte range into blocks led by an 8-byte header and keeps the free ones in a singly
 * linked list, sorted by address, from the head record to the end sentinel. Taking unlinks the
 * first block that fits and returns any surplus through link_free; giving uses the same function,
 * which merges neighbours. The address order is what lets it find both neighbours in one walk.
 * Allocated blocks are in no list.
 */
#include "memmgr_region.h"

#include "tavo_crash.h"

namespace {

// Offsets are shifted by one header: the block at the region's start has offset 8, which leaves 0
// free to mean none.
MemmgrBlock* block_at(MemmgrRegion* region, uint32_t offset) {
    if(offset == 0) return nullptr;
    return reinterpret_cast<MemmgrBlock*>(region->start + offset - MEMMGR_HEADER_SIZE);
}

uint32_t offset_of(MemmgrRegion* region, const MemmgrBlock* block) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(block) - region->start) +
           MEMMGR_HEADER_SIZE;
}

uint8_t* end_of(MemmgrBlock* block) {
    return reinterpret_cast<uint8_t*>(block) + block->size;
}

// Free blocks are zero behind their header: the absorbed header goes too, or it would lie inside
// a block that a later allocation hands out.
void absorb(MemmgrBlock* into, MemmgrBlock* absorbed) {
    into->size += absorbed->size;
    absorbed->next = 0;
    absorbed->size = 0;
}

// Does not touch free_bytes; callers do the counting. With free blocks at 0 to 24 and 48 to 96,
// giving back 24 to 48 leaves one block of 96 bytes.
void link_free(MemmgrRegion* region, MemmgrBlock* block) {
    const uint32_t offset = offset_of(region, block);
    MemmgrBlock* previous = &region->head;
    // Ends at the sentinel at the latest, since its offset is the highest in the list.
    while(previous->next < offset) {
        previous = block_at(region, previous->next);
    }
    MemmgrBlock* following = block_at(region, previous->next);

    // The head record lies outside the region, so it must never be merged, even if the addresses
    // happen to meet.
    if(previous != &region->head && end_of(previous) == reinterpret_cast<uint8_t*>(block)) {
        absorb(previous, block);
        block = previous;
    }
    // The last block ends exactly at the sentinel; absorbing that would leave the list without its
    // end.
    if(following != region->end && end_of(block) == reinterpret_cast<uint8_t*>(following)) {
        // Saved first, because absorb zeroes the link.
        const uint32_t after = following->next;
        absorb(block, following);
        block->next = after;
    } else {
        block->next = offset_of(region, following);
    }
    // After a merge into the previous block its predecessor already points to it, and linking it
    // here would make it point to itself.
    if(block != previous) {
        previous->next = offset_of(region, block);
    }
}

} // namespace

void memmgr_region_init(MemmgrRegion* region, void* start, size_t size) {
    const uintptr_t raw = reinterpret_cast<uintptr_t>(start);
    // A start of 0x1003 with 100 bytes becomes 0x1008 with 88: the sentinel takes the last 8, and
    // the first block gets 80.
    const uintptr_t aligned = (raw + MEMMGR_ALIGNMENT - 1) & ~uintptr_t(MEMMGR_ALIGNMENT - 1);
    tavo_check(start != nullptr && size > aligned - raw + 2 * MEMMGR_HEADER_SIZE);
    size = (size - (aligned - raw)) & ~size_t(MEMMGR_ALIGNMENT - 1);
    tavo_check(size < MEMMGR_BLOCK_ALLOCATED);

    region->start = reinterpret_cast<uint8_t*>(aligned);
    region->size = static_cast<uint32_t>(size);
    region->end = reinterpret_cast<MemmgrBlock*>(region->start + size - MEMMGR_HEADER_SIZE);
    region->end->next = 0;
    region->end->size = 0;

    auto* first = reinterpret_cast<MemmgrBlock*>(region->start);
    first->size = region->size - MEMMGR_HEADER_SIZE;
    first->next = offset_of(region, region->end);
    region->head.next = offset_of(region, first);
    region->head.size = 0;
    region->free_bytes = first->size;
    region->minimum_free_bytes = first->size;
}

uint32_t memmgr_region_wanted(uint32_t size) {
    if(size == 0 || (size & MEMMGR_BLOCK_ALLOCATED)) return 0;
    // 10 and 16 both give 24, and 17 gives 32. The largest input, 0x7FFFFFFF, gives 0x80000008
    // without wrapping, which exceeds any free count.
    return (size + MEMMGR_HEADER_SIZE + MEMMGR_ALIGNMENT - 1) & ~(MEMMGR_ALIGNMENT - 1);
}

MemmgrBlock* memmgr_region_take(MemmgrRegion* region, uint32_t wanted) {
    if(wanted == 0 || wanted > region->free_bytes) return nullptr;

    MemmgrBlock* previous = &region->head;
    MemmgrBlock* block = block_at(region, previous->next);
    while(block != region->end && block->size < wanted) {
        previous = block;
        block = block_at(region, block->next);
    }
    if(block == region->end) return nullptr;
    previous->next = block->next;

    // For 24 wanted bytes, a block of 40 is handed out whole, while one of 48 is split and leaves
    // 24.
    if(block->size - wanted > MEMMGR_MIN_SPLIT) {
        auto* tail = reinterpret_cast<MemmgrBlock*>(reinterpret_cast<uint8_t*>(block) + wanted);
        if(reinterpret_cast<uintptr_t>(tail) % MEMMGR_ALIGNMENT) tavo_crash("FreeRTOS Assert");
        tail->size = block->size - wanted;
        block->size = wanted;
        // The taken block is already unlinked, so the tail cannot merge back into it.
        link_free(region, tail);
    }

    // A split-off tail remains counted as free, because size has already been cut to the part
    // taken.
    region->free_bytes -= block->size;
    if(region->free_bytes < region->minimum_free_bytes) {
        region->minimum_free_bytes = region->free_bytes;
    }
    block->size |= MEMMGR_BLOCK_ALLOCATED;
    block->next = 0;
    return block;
}

void memmgr_region_give(MemmgrRegion* region, MemmgrBlock* block) {
    // Counted before linking, since a merge changes block->size.
    region->free_bytes += block->size;
    link_free(region, block);
}

MemmgrBlock* memmgr_region_first_free(MemmgrRegion* region) {
    MemmgrBlock* block = block_at(region, region->head.next);
    return block == region->end ? nullptr : block;
}

MemmgrBlock* memmgr_region_next_free(MemmgrRegion* region, MemmgrBlock* block) {
    MemmgrBlock* next = block_at(region, block->next);
    return next == region->end ? nullptr : next;
}
