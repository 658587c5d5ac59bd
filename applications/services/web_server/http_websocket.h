/* "/ws_test": a WebSocket that echoes text and sends "Tick" once a second. */
#pragma once

#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clients served at once; one more is refused with 503. */
#define WS_TEST_MAX_CLIENTS 4

void* http_websocket_alloc(void);
void http_websocket_free(void* ctx);
bool http_websocket_callback(TavoString* path, struct mg_connection* conn, struct mg_http_message* msg, void* ctx);

#ifdef __cplusplus
}
#endif
