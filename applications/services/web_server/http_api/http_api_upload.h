/* Streamed uploads to the card and the path rules of the storage and asset routes. */
#pragma once

#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether every component below "/ext" is a plain name: not empty, not "." or "..", no control
 * character; path is "/ext" itself or lies below it. */
bool http_api_ext_path_valid(const char* path);

/* Takes the connection over and streams the body (Content-Length bytes) to a side file beside
 * path, which replaces path only once the whole body arrived. tag and the log texts name the
 * module. Always takes the request. */
void http_api_upload_start(struct mg_connection* conn, struct mg_http_message* msg, const char* path,
    const char* tag);

/* Ends a request refused at header time: the reply, and the body is never read. */
void http_api_upload_refuse(struct mg_connection* conn, struct mg_http_message* msg, int code, const char* error);

#ifdef __cplusplus
}
#endif
