#pragma once

#include <stdint.h>

#include "tavo_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the thread "SerialControlDriver" that hands out the ports; once only. */
void tavo_hal_serial_control_init(void);
/* The port's handle, or NULL while someone else has it. The caller opens it itself. */
TavoHalSerialHandle* tavo_hal_serial_control_acquire(TavoHalSerialId serial_id);
/* Closes the port and makes it free again. */
void tavo_hal_serial_control_release(TavoHalSerialHandle* handle);
/* The port carrying the log (TavoHalSerialIdMax: none) and its rate, 9600 to 4000000.
 * Does nothing before tavo_hal_serial_control_init. */
void tavo_hal_serial_control_set_logging_config(TavoHalSerialId serial_id, uint32_t baud_rate);
/* Waits until the log text queued for the port has been sent (before a reset). */
void tavo_hal_serial_control_log_flush(void);

#ifdef __cplusplus
}
#endif
