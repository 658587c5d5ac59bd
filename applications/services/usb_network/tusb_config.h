/* USB device stack settings of this firmware: one device port, CDC-NCM, debug text to the log. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
int usb_srv_debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#ifdef __cplusplus
}
#endif

#define CFG_TUSB_DEBUG_PRINTF usb_srv_debug_printf
#define CFG_TUD_ENDPOINT0_SIZE 64
#define CFG_TUD_NCM 1
/* The largest Ethernet frame the network function carries, without its pad. */
#define CFG_TUD_NET_MTU 1514
#define CFG_TUD_NCM_IN_NTB_MAX_SIZE 3200
#define CFG_TUD_NCM_OUT_NTB_MAX_SIZE 3200
