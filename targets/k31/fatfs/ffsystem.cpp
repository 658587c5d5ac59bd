// FatFs's memory hooks: long-name buffers and work areas come from the heap (the runtime heap
// in the firmware, the host's in host tools).
#include "ff.h"

#include <stdlib.h>

extern "C" {

void* ff_memalloc(UINT msize) { return msize ? malloc(msize) : nullptr; }

void ff_memfree(void* mblock) { free(mblock); }

}  // extern "C"
