// Query and reply helpers shared by the API modules.
#include <cstdlib>

#include "http_api_modules.h"

extern "C" {

bool http_api_query_var(mg_http_message* msg, const char* name, char* buf, size_t size) {
    // Negative results are a missing variable or one too long for the buffer.
    return mg_http_get_var(&msg->query, name, buf, size) > 0;
}

void http_api_reply_ok(mg_connection* conn) {
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS, HTTP_BODY_OK);
}

void http_api_reply_error(mg_connection* conn, int code, const char* error) {
    mg_http_reply(conn, code, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, error);
}

void http_api_reply_saved(mg_connection* conn, SettingSaveResult saved, const char* setting) {
    if(saved == SettingSaveDone) return http_api_reply_ok(conn);
    TavoString* error = tavo_string_alloc_printf(
        saved == SettingSaveFailed ? "Failed to save %s" : "The %s is not saved yet", setting);
    http_api_reply_error(conn, 500, tavo_string_get_cstr(error));
    tavo_string_free(error);
}

void http_api_list_free(HttpHandlersList* list) {
    while(HttpHandlerInstance* item = list->head) {
        list->head = item->next;
        if(item->handler->type == HttpHandlerCustom && item->handler->custom.ctx_free != nullptr) {
            item->handler->custom.ctx_free(item->context);
        }
        free(item);
    }
}

}  // extern "C"
