// /api/display: brightness of both displays, and clearing what a client drew.
#include <cstdlib>
#include <cstring>

#include "back_display.h"
#include "front_display.h"
#include "http_api_modules.h"
#include "loader.h"
#include "tavo_record.h"

namespace {

constexpr size_t kBrightnessVarSize = 5;
constexpr unsigned kBrightnessMax = 100;
constexpr uint8_t kBrightnessAuto = 255;
constexpr char kCanvasAppName[] = "Canvas";

struct ApiDisplayCtx {
    HttpHandlersList handlers;
};

bool api_display_delete_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
    TavoString* name = tavo_string_alloc();
    if(loader_get_application_name(loader, name) && tavo_string_cmp_str(name, kCanvasAppName) == 0) {
        loader_stop(loader);
    }
    tavo_string_free(name);
    tavo_record_close(RECORD_LOADER);
    http_api_reply_ok(conn);
    return true;
}

void cat_brightness(TavoString* out, const char* name, uint8_t value) {
    if(value == kBrightnessAuto) {
        tavo_string_cat_printf(out, "\"%s\":\"auto\"", name);
    } else {
        tavo_string_cat_printf(out, "\"%s\":\"%u\"", name, static_cast<unsigned>(value));
    }
}

bool api_display_get_brightness_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    const uint8_t front =
        front_display_get_brightness_setting(static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY)));
    tavo_record_close(RECORD_FRONT_DISPLAY);
    const uint8_t back = back_display_get_brightness(static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY)));
    tavo_record_close(RECORD_BACK_DISPLAY);
    TavoString* body = tavo_string_alloc();
    cat_brightness(body, "front", front);
    tavo_string_cat_str(body, ",");
    cat_brightness(body, "back", back);
    mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "{%s}\n", tavo_string_get_cstr(body));
    tavo_string_free(body);
    return true;
}

// "auto", or the whole text a decimal number in 0..100 (no sign, no trailing characters).
bool parse_brightness(const char* text, uint8_t* brightness) {
    if(strcmp(text, "auto") == 0) {
        *brightness = kBrightnessAuto;
        return true;
    }
    unsigned value = 0;
    for(const char* at = text; *at != '\0'; at++) {
        if(*at < '0' || *at > '9') return false;
        value = value * 10 + static_cast<unsigned>(*at - '0');
    }
    *brightness = static_cast<uint8_t>(value);
    return *text != '\0' && value <= kBrightnessMax;
}

// A present value that does not parse refuses the request; both are checked before either is set.
bool read_brightness(mg_http_message* msg, const char* name, bool* present, uint8_t* value) {
    char text[kBrightnessVarSize];
    *present = http_api_query_var(msg, name, text, sizeof(text));
    return !*present || parse_brightness(text, value);
}

bool api_display_set_brightness_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    bool has_front = false, has_back = false;
    uint8_t front = 0, back = 0;
    const bool valid = msg->query.len > 0 && read_brightness(msg, "front", &has_front, &front) &&
                       read_brightness(msg, "back", &has_back, &back) && (has_front || has_back);
    if(!valid) {
        http_api_reply_error(conn, 400, "Bad Request");
        return true;
    }
    if(has_front) {
        front_display_set_brightness(static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY)), front);
        tavo_record_close(RECORD_FRONT_DISPLAY);
    }
    if(has_back) {
        back_display_set_brightness(static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY)), back);
        tavo_record_close(RECORD_BACK_DISPLAY);
    }
    http_api_reply_ok(conn);
    return true;
}

const HttpHandler handlers_display[] = {
    {.uri = "draw", .method = "DELETE", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_display_delete_callback, nullptr}},
    {.uri = "brightness", .method = "GET", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_display_get_brightness_callback, nullptr}},
    {.uri = "brightness", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_display_set_brightness_callback, nullptr}},
};

}  // namespace

extern "C" {

void* http_api_display_alloc(void) {
    auto* ctx = static_cast<ApiDisplayCtx*>(malloc(sizeof(ApiDisplayCtx)));
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, handlers_display, sizeof(handlers_display) / sizeof(handlers_display[0]));
    return ctx;
}

void http_api_display_free(void* ctx) {
    http_api_list_free(&static_cast<ApiDisplayCtx*>(ctx)->handlers);
    free(ctx);
}

bool http_api_display_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_request(path, &static_cast<ApiDisplayCtx*>(ctx)->handlers, conn, msg);
}

}  // extern "C"
