/* The Wi-Fi service's object, its request record and the parts behind it: the frame checks,
 * the network interface and the settings file. */
#pragma once

#include <stddef.h>

#include "intercom.h"
#include "lwip/netif.h"
#include "tavo_api_lock.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "tavo_mutex.h"
#include "tavo_semaphore.h"
#include "tavo_thread.h"
#include "wifi.h"
#include "wifi_frames.h"


constexpr uint32_t wifi_event_request = 1;
constexpr uint32_t wifi_event_response = 2;

/* Bounds on a silent coprocessor, in ms: the send of a request, its answer, the DHCP wait. */
constexpr uint32_t wifi_send_timeout = 5000;
constexpr uint32_t wifi_request_timeout = 5000;
constexpr uint32_t wifi_scan_timeout = 15000;
constexpr uint32_t wifi_connect_timeout = 30000;
constexpr uint32_t wifi_dhcp_timeout = 30000;

/* One Ethernet frame per link frame: the MTU plus the Ethernet header. */
constexpr uint16_t wifi_net_mtu = 1005;
constexpr size_t wifi_net_frame_max = 1019;

/* One Ethernet frame on its way from lwIP to the link. */
typedef struct {
    uint16_t length;
    uint8_t data[wifi_net_frame_max];
} WifiNetFrame;

typedef struct {
    WifiRequestType request_type;
    WifiStatus status;
    union {
        struct {
            const WifiCredentials* credentials;
            const WifiIpConfig* ip_config;
        } connect_message;
        struct {
            WifiScanResult* data;
            uint8_t* count;
            uint8_t max_count;
        } scan_message;
        struct {
            WifiInfo* info;
        } get_info_message;
    };
    TavoApiLock lock;
    bool from_startup; /* sent by "WifiStartup": never recorded in the settings */
    bool timed_out;    /* the answer or the DHCP address did not come in time */
} WifiMessage;

struct Wifi {
    TavoEventLoop* event_loop;
    TavoSemaphore* access_semaphore;
    TavoPubSub* pubsub;
    Intercom* intercom;
    WifiMessage* current_message;
    TavoEventLoopTimer* answer_timer;
    /* Guards what the link's receive thread shares with the service thread. */
    TavoMutex* mutex;
    /* The type of the request sent and not yet answered (WifiRequestTypeMax: none). */
    uint8_t pending_type;
    bool response_ready;
    WifiResponse response_rx;
    struct netif netif;
    WifiRequest request;
    WifiResponse response;
    WifiSettings settings;
    bool settings_applied;
    TavoThread* startup;
    /* Another caller changed the radio's state: the start-up stops retrying. */
    volatile bool taken_over;
    /* Output frames wait here for "WifiTxSrv", so lwIP's thread never waits on the link. */
    TavoMessageQueue* tx_queue;
    WifiNetFrame tx_frame;   /* lwIP's thread */
    WifiNetFrame tx_sending; /* "WifiTxSrv" */
};


void wifi_net_init(Wifi* wifi);
void wifi_net_set_hw_address(Wifi* wifi, const WifiHardwareAddress* address);
/* Up with the addresses of `ip_config`, or with DHCP; false when DHCP gave no address within
 * wifi_dhcp_timeout (the interface is down again). */
bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config);
void wifi_net_down(Wifi* wifi);
void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* out);
/* A received frame into lwIP (the link's receive callback of the data channel). */
void wifi_net_input(const void* data, size_t size, void* context);

bool wifi_settings_load(WifiSettings* settings);
/* As wifi_settings_load; `plain_psk` tells that the file held the passphrase in clear. */
bool wifi_settings_load_ex(WifiSettings* settings, bool* plain_psk);
bool wifi_settings_save(const WifiSettings* settings);
void wifi_settings_init_defaults(WifiSettings* settings);
/* The document as text (freed with cJSON_free), or null when it cannot be made. */
char* wifi_settings_print(const WifiSettings* settings);
bool wifi_settings_parse(const char* text, WifiSettings* settings, bool* plain_psk);

/* The passphrase's protected form: AES-GCM under the device key of the flash's key page. */
constexpr size_t wifi_psk_text_max = 160;
bool wifi_psk_protect(const char* passphrase, size_t length, char* out, size_t out_size);
/* 1: recovered; 0: `text` is not a protected form (a plain passphrase); -1: a protected form
 * that does not open. */
int wifi_psk_recover(const char* text, char* passphrase, size_t* length);
