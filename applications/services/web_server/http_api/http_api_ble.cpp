// /api/ble: switch BLE on and off through the coprocessor.
#include <cstdlib>

#include "ble.h"
#include "http_api_modules.h"
#include "tavo_record.h"

namespace {

// Turns BLE on and off on request and tells the client how far it got. Stopping has two outcomes
// and goes through reply_ble. Starting has three, so it has a handler of its own: refused, started
// within the wait, or still under way. Each handler holds the BLE record just for the length of
// its calls.
constexpr uint32_t kStartWaitMs = 2000;

struct ApiBleCtx {
    HttpHandlersList handlers;
};

// Runs one BLE call and turns its result into a reply, with 404 and the given text on failure. The
// record is closed before the reply is sent.
bool reply_ble(TavoString* path, mg_connection* conn, bool (*call)(Ble*), const char* error) {
    if(!tavo_string_empty(path)) return false;
    bool done = call(static_cast<Ble*>(tavo_record_open(RECORD_BLE)));
    tavo_record_close(RECORD_BLE);
    if(done) {
        http_api_reply_ok(conn);
    } else {
        http_api_reply_error(conn, 404, error);
    }
    return true;
}

// The radio is on once Enable is answered, but it offers the device's services only once they
// are in place: until then the reply says the start goes on.
bool api_ble_enable_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    Ble* ble = static_cast<Ble*>(tavo_record_open(RECORD_BLE));
    // A refused start is answered at once, without going into the wait.
    if(!ble_start(ble)) {
        http_api_reply_error(conn, 404, "Unable to start BLE");
    } else if(ble_wait_started(ble, kStartWaitMs)) {
        http_api_reply_ok(conn);
    } else {
        // 202 means accepted but not finished: the start is not undone when the wait runs out, so
        // the client should not take this for a failure.
        mg_http_reply(conn, 202, HTTP_JSON_HEADERS, "{\"result\":\"Starting\"}\n");
    }
    tavo_record_close(RECORD_BLE);
    return true;
}

bool api_ble_disable_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    return reply_ble(path, conn, ble_stop, "Unable to stop BLE");
}

// Both actions need POST; there is no route here that reads the state.
const HttpHandler handlers_ble[] = {
    {.uri = "enable", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_ble_enable_callback, nullptr}},
    {.uri = "disable", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_ble_disable_callback, nullptr}},
};

}  // namespace

extern "C" {

void* http_api_ble_alloc(void) {
    auto* ctx = static_cast<ApiBleCtx*>(malloc(sizeof(ApiBleCtx)));
    // Set by hand because malloc does not clear the list head that the next call builds on.
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, handlers_ble, sizeof(handlers_ble) / sizeof(handlers_ble[0]));
    return ctx;
}

void http_api_ble_free(void* ctx) {
    http_api_list_free(&static_cast<ApiBleCtx*>(ctx)->handlers);
    free(ctx);
}

bool http_api_ble_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_request(path, &static_cast<ApiBleCtx*>(ctx)->handlers, conn, msg);
}

}  // extern "C"
