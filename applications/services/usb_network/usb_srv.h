/* The USB service "USBSrv" (4096-byte stack): the USB network and the USB device stack. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t usb_srv(void* context);

#ifdef __cplusplus
}
#endif
