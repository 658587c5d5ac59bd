/* A small USB device stack with the TinyUSB device API this firmware uses: root-port start,
 * the task loop and interrupt entry, descriptor and control callbacks, and the CDC-NCM network
 * class. The application provides tusb_config.h. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tusb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TUSB_SPEED_FULL = 0,
    TUSB_SPEED_LOW = 1,
    TUSB_SPEED_HIGH = 2,
    TUSB_SPEED_AUTO = 0xAA,
} tusb_speed_t;

typedef enum {
    TUSB_ROLE_INVALID = 0,
    TUSB_ROLE_DEVICE = 1,
    TUSB_ROLE_HOST = 2,
} tusb_role_t;

typedef struct {
    tusb_role_t role;
    tusb_speed_t speed;
} tusb_rhport_init_t;

typedef enum {
    TUSB_DESC_DEVICE = 1,
    TUSB_DESC_CONFIGURATION = 2,
    TUSB_DESC_STRING = 3,
    TUSB_DESC_INTERFACE = 4,
    TUSB_DESC_ENDPOINT = 5,
    TUSB_DESC_DEVICE_QUALIFIER = 6,
    TUSB_DESC_OTHER_SPEED_CONFIG = 7,
    TUSB_DESC_INTERFACE_ASSOCIATION = 11,
    TUSB_DESC_BOS = 15,
    TUSB_DESC_DEVICE_CAPABILITY = 16,
    TUSB_DESC_CS_INTERFACE = 0x24,
} tusb_desc_type_t;

typedef enum {
    TUSB_REQ_TYPE_STANDARD = 0,
    TUSB_REQ_TYPE_CLASS = 1,
    TUSB_REQ_TYPE_VENDOR = 2,
    TUSB_REQ_TYPE_INVALID = 3,
} tusb_request_type_t;

typedef enum {
    CONTROL_STAGE_IDLE = 0,
    CONTROL_STAGE_SETUP = 1,
    CONTROL_STAGE_DATA = 2,
    CONTROL_STAGE_ACK = 3,
} tusb_control_stage_t;

typedef struct __attribute__((packed)) {
    union {
        struct __attribute__((packed)) {
            uint8_t recipient : 5;
            uint8_t type : 2;
            uint8_t direction : 1;
        } bmRequestType_bit;
        uint8_t bmRequestType;
    };
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} tusb_control_request_t;

/* Stack start, interrupt entry and task loop. */
bool tusb_rhport_init(uint8_t rhport, const tusb_rhport_init_t* init);
void tusb_int_handler(uint8_t rhport, bool in_isr);
/* Handles the queued events; waits up to timeout_ms (UINT32_MAX: without limit) for one. */
void tud_task_ext(uint32_t timeout_ms, bool in_isr);
static inline void tud_task(void) {
    tud_task_ext(UINT32_MAX, false);
}

bool tud_mounted(void);
bool tud_suspended(void);
tusb_speed_t tud_speed_get(void);

/* Answers the control request in its setup stage with len bytes of buffer (NULL, 0: status). */
bool tud_control_xfer(uint8_t rhport, const tusb_control_request_t* request, void* buffer, uint16_t len);

/* Descriptor and control callbacks the application implements. */
const uint8_t* tud_descriptor_device_cb(void);
const uint8_t* tud_descriptor_device_qualifier_cb(void);
const uint8_t* tud_descriptor_configuration_cb(uint8_t index);
const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index);
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t langid);
const uint8_t* tud_descriptor_bos_cb(void);
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request);

/* CDC-NCM network class. The application provides the host side's MAC address and the
 * receive, transmit-copy and init callbacks. */
extern uint8_t tud_network_mac_address[6];
bool tud_network_recv_cb(const uint8_t* src, uint16_t size);
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg);
void tud_network_init_cb(void);
/* Whether a frame of size bytes can be queued now; then tud_network_xmit copies it through
 * tud_network_xmit_cb. Both may be called from another thread than the task loop. */
bool tud_network_can_xmit(uint16_t size);
void tud_network_xmit(void* ref, uint16_t arg);
/* Lets the next received frame through once the application took the current one. */
void tud_network_recv_renew(void);

#ifdef __cplusplus
}
#endif
