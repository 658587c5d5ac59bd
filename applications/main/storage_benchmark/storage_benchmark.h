/* The storage benchmark: checks the card, counts what "/ext" holds, then writes and reads
 * "/ext/benchmark.bin" in runs of 1 to 256 blocks, ten calls a run, timed by the cycle counter.
 * Every result goes to the log under "StorageBenchmark"; the file is removed at the end. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t storage_benchmark(void* arg);

#ifdef __cplusplus
}
#endif
