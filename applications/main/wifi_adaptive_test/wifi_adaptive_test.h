#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "WiFi Adaptive Test": loads the connected Wi-Fi link with a stream of UDP datagrams to a host
 * of the station's own network. */
int32_t wifi_adaptive_test_app(void* arg);

/* The target: the station's address with its last octet 50, only when that host lies inside
 * the network of address and mask and is neither the station, the network nor its broadcast
 * address. */
bool wifi_adaptive_test_target(WifiIpv4 address, WifiIpv4 mask, WifiIpv4* target);

#ifdef __cplusplus
}
#endif
