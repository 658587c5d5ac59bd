/* The BLE service "BleSrv": switches the coprocessor's BLE radio on and off and supplies the
 * values of its GATT services. Clients reach it through the record "ble". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BLE "ble"

typedef struct Ble Ble;

int32_t ble_srv(void* context);

/* GetStatus, then (after 100 ms) Enable; the first start after boot also initialises the GATT
 * services. False when the coprocessor did not answer a step in time. */
bool ble_start(Ble* ble);
/* Waits up to timeout_ms, after a start, until the GATT services the start initialises are in
 * place on the coprocessor (the radio then advertises them); false while they are not. */
bool ble_wait_started(Ble* ble, uint32_t timeout_ms);
/* Disable; false when the coprocessor did not answer in time. */
bool ble_stop(Ble* ble);

#ifdef __cplusplus
}
#endif
