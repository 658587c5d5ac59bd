// The device core's parts shared with the class driver.
#pragma once

#include "tusb.h"

// Events handed to the task loop from outside the interrupt handler.
void usbd_defer(void (*function)(void* context), void* context);

// The network class behind interface 0 and 1.
void ncm_open(bool high_speed);
void ncm_close(void);
bool ncm_set_interface(uint8_t alternate);
uint8_t ncm_get_interface(void);
// Class requests of the communication interface; may answer through tud_control_xfer.
bool ncm_control_request(uint8_t stage, const tusb_control_request_t* request);
void ncm_xfer_complete(uint8_t ep_addr, uint32_t size);

// Debug text through the application's printf.
#define TU_LOG(...) CFG_TUSB_DEBUG_PRINTF(__VA_ARGS__)
