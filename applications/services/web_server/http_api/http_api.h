/* The "/api" routes: the header hook with access and version checks, the request callback
 * with the API sub-table, the access route, the version route and OPTIONS. */
#pragma once

#include <stdint.h>

#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

#define API_ACCESS_FILE "/data/access.json"
#define API_ACCESS_KEY_MIN 4
#define API_ACCESS_KEY_MAX 10

typedef struct {
    HttpHandlersList handlers;
    uint8_t access_mode;
    TavoString* access_key; /* the key's protected form, or empty */
} ApiRootCtx;

void* http_api_root_alloc(void);
void http_api_root_free(void* ctx);
bool http_api_root_hdr_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
bool http_api_root_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
bool http_api_options_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);
bool http_api_version_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

/* 0 when the request may use the API, else the status that refuses it (403, or 429 for a peer
 * that sent too many wrong keys). */
int http_api_access_refusal(ApiRootCtx* ctx, struct mg_connection* conn, struct mg_http_message* msg);
bool http_api_is_version_allowed(struct mg_connection* conn, struct mg_http_message* msg);

/* The access file and route (http_api_access.cpp). */
void http_api_access_load(ApiRootCtx* ctx);
bool http_api_access_callback(ApiRootCtx* ctx, struct mg_connection* conn, struct mg_http_message* msg);
/* Whether the API is open to everyone: the TCP shell's gate follows it. */
bool http_api_access_is_open(void);

/* The key's protected form: a salted SHA-256 digest with the key's length, as one JSON text
 * "sha256$<length>$<salt, hex>$<digest, hex>". */
bool http_api_key_protect(const char* key, TavoString* out);
bool http_api_key_is_protected(const TavoString* stored);
size_t http_api_key_length(const TavoString* stored); /* 0 when not a protected form */
bool http_api_key_matches(const TavoString* stored, const char* key, size_t key_len);
/* The key a peer sent: 0 when right, 403 when wrong, 429 while the peer is held off after
 * repeated wrong keys (they are counted per peer and logged at most once a minute). */
int http_api_key_check(ApiRootCtx* ctx, const struct mg_addr* peer, const char* key, size_t key_len);
/* Whole seconds (rounded up) the peer stays held off; 0 when it is not. */
uint32_t http_api_key_hold_left_s(const struct mg_addr* peer);

#ifdef __cplusplus
}
#endif
