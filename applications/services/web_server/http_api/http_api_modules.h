/* The API modules below "/api": each row of the API sub-table calls into one of these. */
#pragma once

#include "toolbox/setting_save.h"
#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "status": the system, power and BLE objects. */
bool http_api_status_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
/* Appends the "uptime" member for an uptime of that many seconds. */
void http_api_status_append_uptime(TavoString* out, uint64_t seconds);

/* "assets": a client's files below "/ext/assets"; "storage": files anywhere below "/ext". */
void* http_api_assets_alloc(void);
void http_api_assets_free(void* ctx);
bool http_api_assets_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
bool http_api_assets_hdr_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
void* http_api_storage_alloc(void);
void http_api_storage_free(void* ctx);
bool http_api_storage_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
bool http_api_storage_hdr_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* "display": clear what a client drew, both brightnesses. */
void* http_api_display_alloc(void);
void http_api_display_free(void* ctx);
bool http_api_display_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* "screen": one frame of a display; "screen/ws": the live stream of both displays. */
bool http_api_screen_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
void* http_api_screen_ws_alloc(void);
void http_api_screen_ws_free(void* ctx);
bool http_api_screen_ws_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* "update": an update bundle streamed to the card, installed, then the reset after the reply. */
bool http_api_update_hdr_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* "audio": play an asset, stop, volume. */
void* http_api_audio_alloc(void);
void http_api_audio_free(void* ctx);
bool http_api_audio_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* "wifi": join and leave networks, switch the radio, read the state. */
void* http_api_wifi_alloc(void);
void http_api_wifi_free(void* ctx);
bool http_api_wifi_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
/* The HTTP code and message a Wi-Fi service status (the coprocessor's answer) is replied with. */
int http_api_wifi_status_code(uint8_t status, const char** message);

/* "ble": switch the radio's BLE side on and off. */
void* http_api_ble_alloc(void);
void http_api_ble_free(void* ctx);
bool http_api_ble_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* "input": one key per POST, or keys held through a WebSocket; ctx is the shared held-key table. */
void* http_api_input_alloc(void);
void http_api_input_free(void* ctx);
bool http_api_input_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* Reads a query variable; false when it is missing, empty or longer than the buffer holds. */
bool http_api_query_var(struct mg_http_message* msg, const char* name, char* buf, size_t size);
/* Frees a module's sub-list and the contexts of its rows. */
void http_api_list_free(HttpHandlersList* list);
void http_api_reply_ok(struct mg_connection* conn);
void http_api_reply_error(struct mg_connection* conn, int code, const char* error);
/* How long a route waits for a setting to be saved before it answers. */
#define HTTP_API_SAVE_WAIT_MS 5000u
/* 200 once the setting is saved; 500 "Failed to save SETTING" or "The SETTING is not saved yet". */
void http_api_reply_saved(struct mg_connection* conn, SettingSaveResult saved, const char* setting);

/* One save a reply waits for: a look at its outcome (never waits) and the change's ticket. */
typedef struct {
    SettingSaveResult (*look)(uint32_t ticket);
    uint32_t ticket;
} HttpApiSave;
#define HTTP_API_SAVES_MAX 2u
/* The saves' callback of a service whose setting a route waits for: it wakes the server. */
void http_api_save_ended(void* context);
/* Replies with http_api_reply_saved once the saves are over (the first that did not succeed
 * answers, in the order given), or HTTP_API_SAVE_WAIT_MS after the call, without holding up the
 * server meanwhile. The services' callbacks must be http_api_save_ended. */
void http_api_reply_when_saved(struct mg_connection* conn, struct mg_http_message* msg, const char* setting,
    const HttpApiSave* saves, size_t count);

#ifdef __cplusplus
}
#endif
