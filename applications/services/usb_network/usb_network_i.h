/* Internals of the USB network shared by its files and its tests. */
#pragma once

#include "usb_network.h"

/* Sets the defaults, then applies the members of a settings text (NULL: none). */
void usb_network_settings_apply(const char* text);
/* Reads the settings file through the storage service and applies it. */
void usb_network_settings_load(void);
/* The lease addresses on the device address's network, skipping the device itself and .0. */
void usb_network_leases_make(const UsbNetworkIp* device, dhcp_entry_t entries[USB_NETWORK_LEASES]);
