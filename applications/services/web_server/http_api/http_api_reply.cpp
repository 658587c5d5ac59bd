// Query and reply helpers shared by the API modules.
#include <cstdlib>

#include "http_api_modules.h"
#include "memmgr.h"
#include "network.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"

namespace {

// Formats the modules' JSON answers, and can hold one back until settings are saved.
// http_api_reply_when_saved answers at once if the outcome is known; otherwise it defers a
// SavedReply, and answer_saved looks again until there is an outcome or the time is up.
// http_api_save_ended wakes the server when a save ends, and both paths finish in
// http_api_reply_saved.
constexpr char kTag[] = "HttpApi";

// The saves are copied in, so the caller's array may be a local; `setting` is only borrowed and
// must outlive the wait, as a string literal does.
struct SavedReply : HttpDeferredReply {
    HttpApiSave saves[HTTP_API_SAVES_MAX];
    size_t count;
    const char* setting;
    uint32_t since;
};

// The first save that has not succeeded answers, as when each was waited for in turn.
SettingSaveResult saves_outcome(const HttpApiSave* saves, size_t count) {
    for(size_t i = 0; i < count; i++) {
        // With {done, pending} the result is pending. With {pending, failed} it is pending too:
        // the failure shows only once the first save is done.
        const SettingSaveResult saved = saves[i].look(saves[i].ticket);
        if(saved != SettingSaveDone) return saved;
    }
    return SettingSaveDone;
}

bool answer_saved(mg_connection* conn, HttpDeferredReply* deferred) {
    auto* reply = static_cast<SavedReply*>(deferred);
    const SettingSaveResult saved = saves_outcome(reply->saves, reply->count);
    // False keeps the reply waiting. When the time runs out `saved` is still pending, and the
    // client gets the 500 "not saved yet".
    if(saved == SettingSavePending && tavo_get_tick() - reply->since < tavo_ms_to_ticks(HTTP_API_SAVE_WAIT_MS)) {
        return false;
    }
    http_api_reply_saved(conn, saved, reply->setting);
    return true;
}

void release_saved(HttpDeferredReply* deferred) {
    free(deferred);
}

}  // namespace

extern "C" {

bool http_api_query_var(mg_http_message* msg, const char* name, char* buf, size_t size) {
    // Negative results are a missing variable or one too long for the buffer.
    return mg_http_get_var(&msg->query, name, buf, size) > 0;
}

void http_api_reply_ok(mg_connection* conn) {
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS, HTTP_BODY_OK);
}

void http_api_reply_error(mg_connection* conn, int code, const char* error) {
    // The text goes in as an argument of the body format, so a percent sign in it is not taken for
    // a conversion.
    mg_http_reply(conn, code, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, error);
}

void http_api_reply_saved(mg_connection* conn, SettingSaveResult saved, const char* setting) {
    if(saved == SettingSaveDone) return http_api_reply_ok(conn);
    TavoString* error = tavo_string_alloc_printf(
        saved == SettingSaveFailed ? "Failed to save %s" : "The %s is not saved yet", setting);
    http_api_reply_error(conn, 500, tavo_string_get_cstr(error));
    // mg_http_reply has formatted the text into the send buffer by now, so the string can go.
    tavo_string_free(error);
}

void http_api_save_ended(void*) {
    // Runs on the thread that reports the save, which needs its network state before it can wake
    // the server.
    network_init_current_thread(nullptr);
    http_wake();
}

void http_api_reply_when_saved(mg_connection* conn, mg_http_message* msg, const char* setting, const HttpApiSave* saves,
    size_t count) {
    // SavedReply has room for HTTP_API_SAVES_MAX entries; a larger count would write past the
    // array in the copy below.
    tavo_check(count <= HTTP_API_SAVES_MAX);
    const SettingSaveResult saved = saves_outcome(saves, count);
    if(saved != SettingSavePending) return http_api_reply_saved(conn, saved, setting);
    auto* reply = static_cast<SavedReply*>(memmgr_try_alloc(sizeof(SavedReply)));
    if(reply == nullptr) {
        TAVO_LOG_E(kTag, "no memory to wait for the %s", setting);
        // Without memory to wait, the client is told "not saved yet" at once, while the save
        // itself carries on.
        return http_api_reply_saved(conn, SettingSavePending, setting);
    }
    // The memory comes without a constructor, so each field is set by hand, and before
    // http_reply_defer takes the reply over; release_saved frees it later.
    reply->answer = answer_saved;
    reply->release = release_saved;
    for(size_t i = 0; i < count; i++) reply->saves[i] = saves[i];
    reply->count = count;
    reply->setting = setting;
    reply->since = tavo_get_tick();
    http_reply_defer(conn, msg, reply);
}

void http_api_list_free(HttpHandlersList* list) {
    while(HttpHandlerInstance* item = list->head) {
        // The head moves on before the item is freed, since `next` lies inside it. The list ends
        // up empty, but the list object stays the caller's.
        list->head = item->next;
        if(item->handler->type == HttpHandlerCustom && item->handler->custom.ctx_free != nullptr) {
            item->handler->custom.ctx_free(item->context);
        }
        free(item);
    }
}

}  // extern "C"
