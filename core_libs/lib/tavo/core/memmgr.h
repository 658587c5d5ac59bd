#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's allocation entry, also behind malloc: 8-byte aligned, zero-filled, never NULL
 * (misuse and exhaustion crash). */
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);

size_t xPortGetFreeHeapSize(void);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);

/* Memory that is never freed; this target has no separate pool, so it comes from the heap. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

size_t memmgr_heap_get_max_free_block(void);
void memmgr_heap_printf_free_blocks(void);

void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
size_t memmgr_heap_get_thread_memory(void* thread_id);

/* For allocations that outside input drives: the size is checked and the block taken under one
 * scheduler suspension; NULL (instead of a crash) for size 0 or when no free block fits. The
 * block is zero-filled. */
void* memmgr_try_alloc(size_t size);

#ifdef __cplusplus
}

#include <cstddef>
#include <limits>

/* Standard allocator on the runtime heap, for std:: containers in firmware code. */
template <typename T>
struct TavoAllocator {
    static_assert(alignof(T) <= 8, "the runtime heap aligns blocks to 8 bytes");
    using value_type = T;

    TavoAllocator() noexcept = default;
    template <typename U>
    TavoAllocator(const TavoAllocator<U>&) noexcept {
    }

    T* allocate(std::size_t count) {
        if(count > std::numeric_limits<uint32_t>::max() / sizeof(T)) {
            count = std::numeric_limits<uint32_t>::max() / sizeof(T); // crashes as out of memory
        }
        return static_cast<T*>(pvPortMalloc(count * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t) noexcept {
        vPortFree(pointer);
    }

    template <typename U>
    friend bool operator==(const TavoAllocator&, const TavoAllocator<U>&) noexcept {
        return true;
    }
};
#endif
