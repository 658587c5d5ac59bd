/* The descriptors the USB network function presents to a host. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Settings of the build. */
#define USB_SRV_VENDOR_ID 0x1209
#define USB_SRV_PRODUCT_ID 0x7A31
#define USB_SRV_MANUFACTURER "Zelkora"

#define USB_SRV_CONFIGURATION_SIZE 94
#define USB_SRV_BOS_SIZE 57
#define USB_SRV_MS_OS_20_SET_SIZE 178
#define USB_SRV_VENDOR_REQUEST_WEBUSB 1
#define USB_SRV_VENDOR_REQUEST_MS_OS_20 2
#define USB_SRV_MS_OS_20_DESCRIPTOR_INDEX 7

extern const uint8_t usb_srv_device_descriptor[18];
extern const uint8_t usb_srv_qualifier_descriptor[10];
extern const uint8_t usb_srv_bos_descriptor[USB_SRV_BOS_SIZE];
/* The 94-byte configuration set of one speed (bulk packets of 512 or 64 bytes). */
const uint8_t* usb_srv_configuration(bool high_speed);
/* The 178-byte Microsoft OS 2.0 descriptor set. */
const uint8_t* usb_srv_ms_os_20_set(void);

/* String descriptor `index` (0 to 5) into `out` (at least 33 code units); false when none. */
bool usb_srv_string_descriptor(uint8_t index, uint16_t* out, size_t out_count);
/* The WebUSB landing-page URL descriptor ("<host name>.local", plain HTTP); returns its size. */
size_t usb_srv_url_descriptor(uint8_t* out, size_t out_size);

#ifdef __cplusplus
}
#endif
