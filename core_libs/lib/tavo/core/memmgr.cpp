/*
 * Serves the C library's and the kernel's allocations from one memory region; both end in
 * pvPortMalloc and vPortFree. An allocation goes through heap_take, which sets the region up on
 * first use, takes a block and records it if the thread is traced, all under one scheduler
 * suspension; heap_payload then zeroes the requested bytes. A free checks the header, drops the
 * trace record, wipes the payload and gives the block back. The trace maps live in this same heap,
 * so their own allocations re-enter these functions, and trace_nesting keeps them out of the
 * record.
 */
#include "memmgr.h"

#include <FreeRTOS.h>
#include <task.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "memmgr_poison.h"
#include "memmgr_region.h"
#include "tavo_crash.h"
#include "tavo_hal_memory.h"
#include "tavo_port.h"
#include "tavo_sync_private.h"

namespace {

// Blocks of one region add up to less than 0x80000000 bytes, so a real total cannot equal this
// value.
constexpr size_t memmgr_not_traced = 0xFFFFFFFFU;

using TraceBlocks = std::map<void*, uint32_t, std::less<void*>,
                             TavoAllocator<std::pair<void* const, uint32_t>>>;
using TraceThreads = std::map<void*, TraceBlocks, std::less<void*>,
                              TavoAllocator<std::pair<void* const, TraceBlocks>>>;

MemmgrRegion heap;
bool heap_ready;
// Built in place at the first allocation: no static constructor may run before the heap does.
alignas(TraceThreads) unsigned char trace_storage[sizeof(TraceThreads)];
// Null until heap_ensure builds the map, so the functions that use it run heap_ensure or check
// heap_ready first.
TraceThreads* trace;
// Keeps the tracer's own container allocations out of the record.
uint32_t trace_nesting;

// Open it only while the scheduler is suspended: the counter is plain and shared by all threads.
// Declared after the suspension, it is also destroyed before the scheduler resumes.
class TraceScope {
public:
    TraceScope() { trace_nesting++; }
    ~TraceScope() { trace_nesting--; }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

// The caller holds the scheduler suspended, otherwise two threads could both find heap_ready false
// and initialize the region twice.
void heap_ensure() {
    if(heap_ready) return;
    const TavoHalMemoryRegion* region = tavo_hal_memory_get_region(0);
    tavo_check(region != nullptr && region->start != nullptr);
    memmgr_region_init(&heap, region->start, region->size_bytes);
    memmgr_poison(heap.start, heap.size);
    heap_ready = true;
    trace = new(trace_storage) TraceThreads();
}

// Keyed by task handle, so only threads registered through memmgr_heap_enable_thread_trace are
// recorded.
void trace_record(void* pointer, uint32_t size) {
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    if(trace_nesting || task == nullptr) return;
    auto thread = trace->find(task);
    if(thread == trace->end()) return;
    TraceScope scope;
    // Inserting allocates a map node and so re-enters heap_take; the outer block has already left
    // the free list by then, so the list is consistent.
    thread->second[pointer] = size;
}

// The block leaves whichever record holds it: a thread may free what another allocated.
void trace_forget(void* pointer) {
    if(trace_nesting || trace->empty()) return;
    TraceScope scope;
    for(auto& [thread, blocks] : *trace) {
        // A block is recorded only for the thread that allocated it, so the first hit ends the
        // search.
        if(blocks.erase(pointer)) break;
    }
}

// The block of a payload pointer, checked before its header is read.
MemmgrBlock* heap_block_of(void* pointer) {
    auto* payload = static_cast<uint8_t*>(pointer);
    tavo_assert(heap_ready && payload >= heap.start + MEMMGR_HEADER_SIZE &&
                payload < reinterpret_cast<uint8_t*>(heap.end) &&
                reinterpret_cast<uintptr_t>(payload) % MEMMGR_ALIGNMENT == 0);
    MemmgrBlock* block = reinterpret_cast<MemmgrBlock*>(payload) - 1;
    // A freed block has the allocated bit clear, and one merged into a neighbour has a zeroed
    // header, so a second free stops here.
    if(!(block->size & MEMMGR_BLOCK_ALLOCATED) || block->next != 0) tavo_crash("FreeRTOS Assert");
    return block;
}

// The rounded payload, not the requested size: malloc(10) makes a block of 24 bytes, so this gives
// 16.
uint32_t heap_payload_size(MemmgrBlock* block) {
    return (block->size & ~MEMMGR_BLOCK_ALLOCATED) - MEMMGR_HEADER_SIZE;
}

MemmgrBlock* heap_take(size_t size) {
    TavoSchedulerSuspension suspension;
    heap_ensure();
    // Tested before the narrowing cast below, which would turn a request of 0x100000010 bytes into
    // one of 16.
    if(size >= MEMMGR_BLOCK_ALLOCATED) return nullptr;
    MemmgrBlock* block = memmgr_region_take(&heap, memmgr_region_wanted(static_cast<uint32_t>(size)));
    // The recorded size includes the header, so malloc(10) counts as 24 bytes.
    if(block) trace_record(block + 1, block->size & ~MEMMGR_BLOCK_ALLOCATED);
    return block;
}

// Needs no suspension: the block is already marked allocated, so no other thread can be handed it.
// Only the requested bytes are unpoisoned; after malloc(10) the last 6 of the 16 payload bytes
// stay poisoned.
void* heap_payload(MemmgrBlock* block, size_t size) {
    void* payload = block + 1;
    if(reinterpret_cast<uintptr_t>(payload) % MEMMGR_ALIGNMENT) tavo_crash("FreeRTOS Assert");
    memmgr_unpoison(payload, size);
    memset(payload, 0, size);
    return payload;
}

} // namespace

void* pvPortMalloc(size_t size) {
    // Suspending the scheduler does not hold off interrupts, so an interrupt handler could
    // otherwise enter in the middle of a list change.
    if(tavo_port_is_isr()) tavo_crash("memmgt in ISR");
    MemmgrBlock* block = heap_take(size);
    // Size 0 yields no block because memmgr_region_wanted returns 0 for it, so it gets its own
    // message.
    if(block == nullptr) tavo_crash(size == 0 ? "malloc(0)" : "out of memory");
    return heap_payload(block, size);
}

void* memmgr_try_alloc(size_t size) {
    if(tavo_port_is_isr()) tavo_crash("memmgt in ISR");
    MemmgrBlock* block = heap_take(size);
    return block ? heap_payload(block, size) : nullptr;
}

void vPortFree(void* pointer) {
    if(tavo_port_is_isr()) tavo_crash("memmgt in ISR");
    if(pointer == nullptr) return;
    MemmgrBlock* block = heap_block_of(pointer);
    // From here on size is a plain byte count, as the bounds check, the wipe and
    // memmgr_region_give need it.
    block->size &= ~MEMMGR_BLOCK_ALLOCATED;

    TavoSchedulerSuspension suspension;
    // Stops on a damaged size before the memset below could run past the end of the region.
    tavo_assert(block->size >= MEMMGR_HEADER_SIZE && block->size - MEMMGR_HEADER_SIZE < heap.size &&
                reinterpret_cast<uint8_t*>(block) + block->size <= reinterpret_cast<uint8_t*>(heap.end));
    trace_forget(pointer);
    // The whole payload is wiped, including the rounding bytes that were never unpoisoned. This
    // keeps free blocks zero behind their header.
    memmgr_unpoison(pointer, block->size - MEMMGR_HEADER_SIZE);
    memset(pointer, 0, block->size - MEMMGR_HEADER_SIZE);
    memmgr_poison(block, block->size);
    // Comes last because merging can enlarge this block's size or zero its header, and the steps
    // above still read that size.
    memmgr_region_give(&heap, block);
}

// Counts block headers as free bytes too, and reads 0 until first use has set up the region.
size_t memmgr_get_free_heap(void) {
    return heap.free_bytes;
}

size_t memmgr_get_total_heap(void) {
    return heap.size;
}

size_t memmgr_get_minimum_free_heap(void) {
    return heap.minimum_free_bytes;
}

size_t xPortGetFreeHeapSize(void) {
    return memmgr_get_free_heap();
}

size_t xPortGetTotalHeapSize(void) {
    tavo_check(heap_ready);
    return memmgr_get_total_heap();
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return memmgr_get_minimum_free_heap();
}

void* memmgr_alloc_from_pool(size_t size) {
    void* pointer = tavo_hal_memory_alloc(size);
    return pointer ? pointer : pvPortMalloc(size);
}

size_t memmgr_pool_get_free(void) {
    return 0;
}

size_t memmgr_pool_get_max_block(void) {
    return 0;
}

// The result includes the header: a largest block of 64 bytes can hold a payload of at most 56.
// With no free block it is 0.
size_t memmgr_heap_get_max_free_block(void) {
    TavoSchedulerSuspension suspension;
    heap_ensure();
    uint32_t largest = 0;
    for(MemmgrBlock* block = memmgr_region_first_free(&heap); block;
        block = memmgr_region_next_free(&heap, block)) {
        if(block->size > largest) largest = block->size;
    }
    return largest;
}

void memmgr_heap_printf_free_blocks(void) {
    struct FreeBlock {
        void* address;
        uint32_t size;
    };
    // Count first, then copy under a second suspension into a snapshot made in between; the
    // list may have changed by then, so the copy stops at the snapshot's capacity.
    size_t count = 0;
    {
        TavoSchedulerSuspension suspension;
        heap_ensure();
        for(MemmgrBlock* b = memmgr_region_first_free(&heap); b; b = memmgr_region_next_free(&heap, b)) {
            count++;
        }
    }
    // The spare entries leave room for blocks freed in between, and keep the request above zero,
    // which would crash.
    const size_t capacity = count + 4;
    auto* snapshot = static_cast<FreeBlock*>(pvPortMalloc(capacity * sizeof(FreeBlock)));
    size_t taken = 0;
    {
        TavoSchedulerSuspension suspension;
        for(MemmgrBlock* b = memmgr_region_first_free(&heap); b && taken < capacity;
            b = memmgr_region_next_free(&heap, b)) {
            snapshot[taken++] = FreeBlock{b, b->size};
        }
    }
    // Prints from the copy with the scheduler running again, so the list may change while the
    // lines go out.
    for(size_t i = 0; i < taken; i++) {
        printf("A %p S %lu\r\n", snapshot[i].address, static_cast<unsigned long>(snapshot[i].size));
    }
    vPortFree(snapshot);
}

// The id must be a task handle, since trace_record looks up the current one. Blocks allocated
// earlier are not counted, and enabling a thread twice crashes.
void memmgr_heap_enable_thread_trace(void* thread_id) {
    TavoSchedulerSuspension suspension;
    heap_ensure();
    tavo_check(trace->find(thread_id) == trace->end());
    TraceScope scope;
    trace->emplace(thread_id, TraceBlocks());
}

void memmgr_heap_disable_thread_trace(void* thread_id) {
    TavoSchedulerSuspension suspension;
    heap_ensure();
    auto thread = trace->find(thread_id);
    tavo_check(thread != trace->end());
    // Erasing the record frees its map nodes through vPortFree; the scope stops trace_forget from
    // walking the maps while they are being changed.
    TraceScope scope;
    trace->erase(thread);
}

size_t memmgr_heap_get_thread_memory(void* thread_id) {
    TavoSchedulerSuspension suspension;
    heap_ensure();
    auto thread = trace->find(thread_id);
    if(thread == trace->end()) return memmgr_not_traced;
    size_t total = 0;
    for(const auto& [pointer, size] : thread->second) {
        const MemmgrBlock* block = static_cast<const MemmgrBlock*>(pointer) - 1;
        // vPortFree clears the allocated bit before it drops the record, so a block caught between
        // the two steps is left out.
        if((block->size & MEMMGR_BLOCK_ALLOCATED) && block->next == 0) total += size;
    }
    return total;
}

/* The C library's allocation entry points for firmware code (renamed in the firmware object,
 * see cmake/firmware_symbols.txt). */

void* malloc(size_t size) noexcept {
    return pvPortMalloc(size);
}

void free(void* pointer) noexcept {
    vPortFree(pointer);
}

void* calloc(size_t count, size_t size) noexcept {
    // The 128-bit product cannot wrap: 0x100000000 times 0x100000000 would be 0 in 64 bits. A
    // product of 0 still crashes as malloc(0).
    const unsigned __int128 total = static_cast<unsigned __int128>(count) * size;
    if(total > 0xFFFFFFFFU) tavo_crash("out of memory");
    return pvPortMalloc(static_cast<size_t>(total));
}

// Always moves the data, even when shrinking, so old pointers become invalid. Exhaustion crashes
// in pvPortMalloc before the old block is touched.
void* realloc(void* pointer, size_t size) noexcept {
    if(size == 0) {
        vPortFree(pointer);
        return nullptr;
    }
    const uint32_t old_size = pointer ? heap_payload_size(heap_block_of(pointer)) : 0;
    void* moved = pvPortMalloc(size);
    if(pointer) {
        memmgr_unpoison(pointer, old_size);
        // old_size is the rounded payload: growing a malloc(10) block to 100 copies 16 bytes and
        // leaves the rest zero, while resizing it to 12 copies 12.
        memcpy(moved, pointer, old_size < size ? old_size : size);
        vPortFree(pointer);
    }
    return moved;
}

char* strdup(const char* text) noexcept {
    tavo_check(text != nullptr);
    // Counting the terminator keeps the size above zero, so an empty string takes 1 byte and does
    // not crash.
    const size_t size = strlen(text) + 1;
    return static_cast<char*>(memcpy(pvPortMalloc(size), text, size));
}

/* Firmware code never uses the global new and delete; they crash. */

void* operator new(std::size_t) {
    // Placement new is a separate overload and stays usable; heap_ensure builds the trace map with
    // it.
    tavo_crash("operator new");
}
void* operator new[](std::size_t) {
    tavo_crash("operator new");
}
void* operator new(std::size_t, const std::nothrow_t&) noexcept {
    tavo_crash("operator new");
}
void* operator new[](std::size_t, const std::nothrow_t&) noexcept {
    tavo_crash("operator new");
}
void* operator new(std::size_t, std::align_val_t) {
    tavo_crash("operator new");
}
void* operator new[](std::size_t, std::align_val_t) {
    tavo_crash("operator new");
}
void* operator new(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept {
    tavo_crash("operator new");
}
void* operator new[](std::size_t, std::align_val_t, const std::nothrow_t&) noexcept {
    tavo_crash("operator new");
}
void operator delete(void*) noexcept {
    // Containers that use TavoAllocator release memory through vPortFree and do not come here.
    tavo_crash("operator delete");
}
void operator delete[](void*) noexcept {
    tavo_crash("operator delete");
}
void operator delete(void*, std::size_t) noexcept {
    tavo_crash("operator delete");
}
void operator delete[](void*, std::size_t) noexcept {
    tavo_crash("operator delete");
}
void operator delete(void*, const std::nothrow_t&) noexcept {
    tavo_crash("operator delete");
}
void operator delete[](void*, const std::nothrow_t&) noexcept {
    tavo_crash("operator delete");
}
void operator delete(void*, std::align_val_t) noexcept {
    tavo_crash("operator delete");
}
void operator delete[](void*, std::align_val_t) noexcept {
    tavo_crash("operator delete");
}
void operator delete(void*, std::size_t, std::align_val_t) noexcept {
    tavo_crash("operator delete");
}
void operator delete[](void*, std::size_t, std::align_val_t) noexcept {
    tavo_crash("operator delete");
}
void operator delete(void*, std::align_val_t, const std::nothrow_t&) noexcept {
    tavo_crash("operator delete");
}
void operator delete[](void*, std::align_val_t, const std::nothrow_t&) noexcept {
    tavo_crash("operator delete");
}
