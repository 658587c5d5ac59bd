#pragma once

/* The heap's blocks as AddressSanitizer sees them (MEMMGR_POISON, set by the sanitizer build;
 * elsewhere these do nothing): free blocks, headers and the bytes behind each block's requested
 * size stay poisoned, so a stray access into the firmware heap is reported as one into the
 * host's heap would be. The heap's own sources are built without address checks, since they
 * walk the poisoned headers; what they pass to the C library (zero-fills, realloc's copy) is
 * unpoisoned first. The interface's macros would do nothing in sources built that way, so the
 * functions are called directly. */

#include <stddef.h>

#if defined(MEMMGR_POISON)
#include <sanitizer/asan_interface.h>
#endif

static inline void memmgr_poison(void* start, size_t size) {
#if defined(MEMMGR_POISON)
    __asan_poison_memory_region(start, size);
#else
    (void)start;
    (void)size;
#endif
}

static inline void memmgr_unpoison(void* start, size_t size) {
#if defined(MEMMGR_POISON)
    __asan_unpoison_memory_region(start, size);
#else
    (void)start;
    (void)size;
#endif
}
