/* Compiler and platform glue of lwIP: diagnostics to the log, failed assertions crash. */
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h> /* struct timeval; also gives BYTE_ORDER */

#include "tavo_crash.h"

#ifdef __cplusplus
extern "C" {
#endif
void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint32_t lwip_port_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        lwip_glue_log x;      \
    } while(0)
#define LWIP_PLATFORM_ASSERT(x) tavo_crash(x)
#define LWIP_RAND() lwip_port_rand()
#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
