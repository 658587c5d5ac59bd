#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TavoStatusOk = 0,
    TavoStatusError = -1,
    TavoStatusErrorTimeout = -2,
    TavoStatusErrorResource = -3,
    TavoStatusErrorParameter = -4,
    TavoStatusErrorNoMemory = -5,
    TavoStatusErrorISR = -6,
    TavoStatusReserved = 0x7FFFFFFF,
} TavoStatus;

#define TavoWaitForever 0xFFFFFFFFU

/* Options and error results of thread flags and event flags; a result with bit 31 set is an
 * error. */
typedef enum {
    TavoFlagWaitAny = 0x00000000U,
    TavoFlagWaitAll = 0x00000001U,
    TavoFlagNoClear = 0x00000002U,
    TavoFlagError = 0x80000000U,
    TavoFlagErrorUnknown = 0xFFFFFFFFU,
    TavoFlagErrorTimeout = 0xFFFFFFFEU,
    TavoFlagErrorResource = 0xFFFFFFFDU,
    TavoFlagErrorParameter = 0xFFFFFFFCU,
    TavoFlagErrorISR = 0xFFFFFFFAU,
} TavoFlag;

#ifdef __cplusplus
}
#endif
