/* Checks on what the coprocessor sends on the Wi-Fi channel, kept apart from the service so
 * that they can be fuzzed alone. */
#pragma once

#include <stddef.h>

#include "wifi.h"

static_assert(sizeof(WifiIpv4Settings) == 12);
static_assert(sizeof(WifiIpv6Settings) == 48);
static_assert(sizeof(WifiIpConfig) == 64);
static_assert(sizeof(WifiCredentials) == 99);
static_assert(sizeof(WifiScanResult) == 36);
static_assert(sizeof(WifiInfo) == 104);
static_assert(sizeof(WifiConnectRequest) == 164);
static_assert(sizeof(WifiRequest) == 168);
static_assert(sizeof(WifiScanResults) == 1009);
static_assert(sizeof(WifiResponse) == 1016);

/* A response as it came off the link: false unless it is exactly one WifiResponse with a known
 * type, status and state; scan counts are clamped and texts terminated in `out`. */
bool wifi_response_decode(const void* data, size_t size, WifiResponse* out);
/* The number of scan results to hand to a caller that has room for max_count. */
uint8_t wifi_scan_copy_count(const WifiScanResults* results, uint8_t max_count);
