/* "Supervisor": shows the most important system warning (battery missing, critical or low, card
 * partitions missing, coprocessor link failure) on the System layer of both displays, locks the
 * keys while one that asks for it stands, repairs the card on a held Ok and powers the device off
 * when a critical battery is not charged in time. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t supervisor_start(void* context);

#ifdef __cplusplus
}
#endif
