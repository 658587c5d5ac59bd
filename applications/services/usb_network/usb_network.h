/* The USB network: the lwIP interface behind the USB network function, its read-only settings,
 * and the DHCP server, mDNS responder and iperf server on it. Record "usb_network". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "dhserver.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"
#define USB_NETWORK_LEASES 3
#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"
/* A setting of the build. */
#define USB_NETWORK_DEFAULT_HOSTNAME "zelkora"

typedef struct {
    struct netif netif_data;
    struct netif* netif;
    dhcp_config_t dhcp_config;
    dhcp_entry_t dhcp_entries[USB_NETWORK_LEASES];
} UsbNetwork;

typedef struct {
    uint8_t a, b, c, d;
} UsbNetworkIp;

typedef struct {
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
} UsbNetworkAddress;

/* Loads the settings, waits for the IP stack, adds the interface, creates the record. */
void usb_network_init(void);

void usb_network_settings_get_address(UsbNetworkAddress* address);
const char* usb_network_settings_get_hostname(void);
/* The device's MAC address (6 bytes), which the host side of the link is given. */
const uint8_t* usb_network_settings_get_mac_address(void);

/* Whether addr (4 bytes, dotted order) is the address of one of the leases. */
bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, const uint8_t addr[4]);

/* For the settings' loader and tests: whether a host name may be used as such (1 to 32
 * characters of letters, digits and '-'). */
bool usb_network_hostname_is_valid(const char* name);

#ifdef __cplusplus
}
#endif
