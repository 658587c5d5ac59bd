/*
 * Sets the byte layout of the records exchanged with the coprocessor and declares the blocking
 * calls built on them. A request names its type and, for a connect, carries credentials and
 * addressing. The response carries a type too, which tells which member of its union has meaning,
 * and a status. Sizes are pinned by static assertions next to the frame checks, so a changed
 * field, order or padding breaks the build there and the agreement with the coprocessor.
 */
#pragma once

/* The Wi-Fi service: blocking requests to the coprocessor's Wi-Fi station over the link, the
 * lwIP interface "WL" whose Ethernet frames travel on the link too, and the saved settings.
 * The records below are wire records: packed, little-endian, one byte per enumeration. */

#include <stdbool.h>
#include <stdint.h>

#include "tavo_pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

typedef enum : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusNotInitialized = 2,
    WifiStatusAlreadyInitialized = 3,
    WifiStatusFailedToInitialize = 4,
    WifiStatusAlreadyConnected = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusNotValidForThisCommand = 7,
    /* Bound for range checks: a response whose status byte is 8 or more is rejected. */
    WifiStatusMax = 8,
} WifiStatus;

typedef enum : uint8_t {
    WifiStateDeinit = 0,
    WifiStateDown = 1,
    WifiStateUp = 2,
    WifiStateMax = 3,
} WifiState;

typedef enum : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaEnterprise = 4,
    WifiSecurityModeWpa2Enterprise = 5,
    WifiSecurityModeWpaWpa2Mixed = 6,
    WifiSecurityModeWpa3 = 7,
    WifiSecurityModeWpa3Transition = 8,
    WifiSecurityModeWpa3Enterprise = 9,
    WifiSecurityModeWpa3TransitionEnterprise = 10,
    WifiSecurityModeMax = 11,
} WifiSecurityMode;

typedef enum : uint8_t {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
    WifiIpManagementMax = 2,
} WifiIpManagement;

typedef enum : uint8_t {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
    WifiIpTypeMax = 2,
} WifiIpType;

typedef enum : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeDeinit = 1,
    WifiRequestTypeScan = 2,
    WifiRequestTypeConnect = 3,
    WifiRequestTypeDisconnect = 4,
    WifiRequestTypeGetInfo = 5,
    WifiRequestTypeMax = 6,
} WifiRequestType;

#define WIFI_SSID_SIZE 34
#define WIFI_PASSPHRASE_SIZE 64
/* 28 results of 36 bytes plus the count byte make 1009, which fits the 1012-byte response union;
   29 would need 1045 and enlarge the record. */
#define WIFI_SCAN_RESULTS_MAX 28

#pragma pack(push, 1)

typedef union {
    uint32_t value;
    uint8_t bytes[4];
} WifiIpv4;

typedef union {
    uint32_t value[4];
    uint8_t bytes[16];
} WifiIpv6;

typedef struct {
    uint8_t bytes[6];
} WifiHardwareAddress;

typedef struct {
    WifiIpv4 address;
    WifiIpv4 gateway;
    WifiIpv4 mask;
} WifiIpv4Settings;

typedef struct {
    WifiIpv6 local;
    WifiIpv6 global;
    WifiIpv6 gateway;
} WifiIpv6Settings;

typedef struct {
    WifiIpManagement mgmt;
    WifiIpType type;
    /* Puts ip4 at offset 4, so the record is 4 + 12 + 48 = 64 bytes. */
    uint8_t padding[2];
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
} WifiIpConfig;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    /* A 64-byte passphrase fills this field with no terminating zero, so bound reads of it by the
       size. */
    char passphrase[WIFI_PASSPHRASE_SIZE];
    WifiSecurityMode security_mode;
} WifiCredentials;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode security_mode;
    uint8_t rssi;
} WifiScanResult;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode securiy_mode;
    uint8_t padding;
    WifiIpConfig ip_config;
    WifiState state;
    uint8_t padding_end[3];
} WifiInfo;

typedef struct {
    WifiCredentials credentials;
    /* The credentials take 99 bytes; this one moves ip to offset 100. */
    uint8_t padding;
    WifiIpConfig ip;
} WifiConnectRequest;

typedef struct {
    uint8_t type;
    uint8_t padding[3];
    union {
        WifiConnectRequest connect_request;
    };
} WifiRequest;

typedef struct {
    WifiScanResult data[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;
} WifiScanResults;

typedef struct {
    uint8_t type;
    uint8_t status;
    uint8_t padding[2];
    union {
        WifiScanResults scan_results;
        WifiInfo info;
        WifiHardwareAddress hw_address;
        /* Fixes the union at 1012 bytes, so a response is 1016 bytes whatever its type, the one
           size the decoder accepts. */
        uint8_t raw[1012];
    };
} WifiResponse;

#pragma pack(pop)

/* Declared after the packing ends: a local record, not part of the wire layout. */
typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    bool enabled;
} WifiSettings;

typedef struct Wifi Wifi;

int32_t wifi_srv(void* context);

/* Blocking requests; each returns the coprocessor's status, or WifiStatusError when the
 * coprocessor did not answer in time. */
WifiStatus wifi_init(Wifi* wifi);
WifiStatus wifi_deinit(Wifi* wifi);
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count);
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
WifiStatus wifi_disconnect(Wifi* wifi);
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info);
/* One-byte WifiState events of the start-up sequence. */
TavoPubSub* wifi_get_pubsub(Wifi* wifi);

#ifdef __cplusplus
}
#endif
