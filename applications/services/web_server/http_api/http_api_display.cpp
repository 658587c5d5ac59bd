// /api/display: images and texts drawn through the canvas application, clearing them, and the
// brightness of both displays.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "back_display.h"
#include "canvas_app.h"
#include "desktop.h"
#include "front_display.h"
#include "http_api_modules.h"
#include "http_api_upload.h"
#include "loader.h"
#include "memmgr.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "toolbox/json_parse.h"

namespace {

// Draws a client's images and texts through the canvas application, stops that application, and
// reads or sets the brightness of the front and back displays. A drawing request is parsed
// completely into CanvasElement entries before show_on_canvas looks for the application and starts
// it if needed, so a malformed body starts nothing. The texts in the entries belong to the parsed
// JSON while the image paths are allocated, which fixes the order of the cleanup. Brightness
// changes are checked as a pair, applied, and answered through http_api_reply_when_saved.
constexpr char kTag[] = "HttpDisplay";
// Exactly enough for "auto" and its terminator.
constexpr size_t kBrightnessVarSize = 5;
constexpr unsigned kBrightnessMax = 100;
// Outside the range of 0 to 100, so it cannot collide with a real brightness.
constexpr uint8_t kBrightnessAuto = 255;
// The loader reports a running application by this name, while the desktop is asked to start it by
// the id below.
constexpr char kCanvasAppName[] = "Canvas";
constexpr char kCanvasAppId[] = "canvas";
constexpr char kTimerAppName[] = "Vimo";
constexpr char kAssetsRoot[] = "/ext/assets";
constexpr uint32_t kCanvasWaitMs = 5000;
constexpr size_t kElementsMax = 32;
constexpr size_t kTextMax = 256;  // bytes of a text, an id, an app_id or a path
// The largest value of the 16-bit x and y fields, which keeps the casts in parse_element in range.
// kTimeoutMax does the same for the 32-bit timeout.
constexpr double kCoordinateMax = 65535;
constexpr double kTimeoutMax = 4294967295.0;

struct ApiDisplayCtx {
    HttpHandlersList handlers;
};

// Gives null for a missing item, one that is not a string, or one over 256 bytes. The result
// points into the JSON tree and lives only as long as that does.
const char* bounded_string(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if(!cJSON_IsString(item) || strlen(item->valuestring) > kTextMax) return nullptr;
    return item->valuestring;
}

// A number in 0..max, its fraction dropped; negative ones read as -1; absent reads as 0 and is
// refused when required.
bool whole_number(const cJSON* object, const char* name, double max, bool required, double* value) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if(item == nullptr) {
        *value = 0;
        return !required;
    }
    // Infinite and not-a-number values are refused here, as neither has a meaningful whole part to
    // convert.
    if(!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) || item->valuedouble > max) return false;
    *value = item->valuedouble < 0 ? -1 : std::floor(item->valuedouble);
    return true;
}

// No ".." component in the joined path, also once percent escapes are decoded.
bool image_path_valid(const TavoString* path) {
    const char* text = tavo_string_get_cstr(path);
    const size_t size = tavo_string_size(path) + 1;
    // Decoding never lengthens a text, so the size of the original with its terminator is enough.
    char* decoded = static_cast<char*>(memmgr_try_alloc(size));
    if(decoded == nullptr) return false;
    // Both forms must pass. A "%2e%2e" component looks harmless as written and becomes ".." only
    // once decoded. The decoded copy serves this check alone; the element keeps the path as it was
    // sent.
    const bool valid = mg_path_is_sane(mg_str(text)) && http_api_ext_path_valid(text) &&
                       mg_url_decode(text, size - 1, decoded, size, 0) >= 0 && mg_path_is_sane(mg_str(decoded)) &&
                       http_api_ext_path_valid(decoded);
    free(decoded);
    return valid;
}

// Fills one element and returns false at the first field that does not fit. The element may then
// be half filled and may already own an image path, which clear_elements releases.
bool parse_element(const cJSON* item, const char* app_id, CanvasElement* element) {
    if(!cJSON_IsObject(item)) return false;
    element->element_id = bounded_string(item, "id");
    double timeout = 0, x = 0, y = 0;
    // A missing timeout is accepted and reads as 0, while x and y must be present. Since -0.5
    // reads as -1 and not as 0, any negative coordinate is caught by the last two tests.
    if(element->element_id == nullptr || !whole_number(item, "timeout", kTimeoutMax, false, &timeout) ||
        !whole_number(item, "x", kCoordinateMax, true, &x) || !whole_number(item, "y", kCoordinateMax, true, &y) ||
        x < 0 || y < 0) {
        return false;
    }
    // A negative timeout counts as 0. The test must precede the cast, because converting a
    // negative double to an unsigned type is undefined.
    element->timeout = timeout < 0 ? 0 : static_cast<uint32_t>(timeout);
    element->x = static_cast<uint16_t>(x);
    element->y = static_cast<uint16_t>(y);
    const cJSON* display = cJSON_GetObjectItemCaseSensitive(item, "display");
    // An absent display means the front one, but a present value that is neither "front" nor
    // "back" refuses the element.
    if(display == nullptr || (cJSON_IsString(display) && strcmp(display->valuestring, "front") == 0)) {
        element->display = GuiDisplayIdFront;
    } else if(cJSON_IsString(display) && strcmp(display->valuestring, "back") == 0) {
        element->display = GuiDisplayIdBack;
    } else {
        return false;
    }
    const char* type = bounded_string(item, "type");
    if(type != nullptr && strcmp(type, "image") == 0) {
        const char* path = bounded_string(item, "path");
        if(path == nullptr) return false;
        // The type is set before the path is allocated, because clear_elements frees the path only
        // of elements marked as images.
        element->type = CanvasElementTypeImage;
        element->image.file_path = tavo_string_alloc_printf("%s/%s/%s", kAssetsRoot, app_id, path);
        return image_path_valid(element->image.file_path);
    }
    if(type != nullptr && strcmp(type, "text") == 0) {
        element->type = CanvasElementTypeText;
        element->text.text_str = bounded_string(item, "text");
        return element->text.text_str != nullptr;
    }
    return false;
}

void clear_elements(CanvasElementsArray* elements) {
    // Only image paths are owned by the elements. Ids and texts belong to the JSON tree and must
    // not be freed here.
    for(CanvasElement& element : *elements) {
        if(element.type == CanvasElementTypeImage && element.image.file_path != nullptr) {
            tavo_string_free(element.image.file_path);
        }
    }
    elements->clear();
}

// The texts point into the parsed body, which outlives the array.
bool parse_elements(const cJSON* body, const char** app_id, CanvasElementsArray* elements) {
    *app_id = bounded_string(body, "app_id");
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(body, "elements");
    const int count = cJSON_GetArraySize(list);
    // A missing list gives a count of 0 and an empty one does too, so both are refused along with
    // more than 32 elements.
    if(*app_id == nullptr || !cJSON_IsArray(list) || count < 1 || static_cast<size_t>(count) > kElementsMax) {
        return false;
    }
    elements->reserve(static_cast<size_t>(count));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
        // The empty element joins the array before it is parsed, so that a path allocated by a
        // failing parse is still found by clear_elements.
        elements->push_back(CanvasElement{});
        if(!parse_element(item, *app_id, &elements->back())) return false;
    }
    return true;
}

// False also when the loader has no application name to give.
bool running_app_is(const char* name) {
    auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
    TavoString* running = tavo_string_alloc();
    const bool is = loader_get_application_name(loader, running) && tavo_string_cmp_str(running, name) == 0;
    tavo_string_free(running);
    tavo_record_close(RECORD_LOADER);
    return is;
}

// The canvas application's reply code: it is started when it does not run.
int show_on_canvas(const char* app_id, const CanvasElementsArray* elements) {
    // The record's existence stands for a running canvas. Only without it is another application
    // replaced, and the one named by kTimerAppName is not: the client gets 423 instead.
    if(!tavo_record_exists(RECORD_CANVAS)) {
        if(running_app_is(kTimerAppName)) return 423;
        auto* desktop = static_cast<Desktop*>(tavo_record_open(RECORD_DESKTOP));
        const bool queued = desktop_replace_current_app(desktop, kCanvasAppId, nullptr);
        tavo_record_close(RECORD_DESKTOP);
        if(!queued) return 503;
    }
    // Needed even when the record existed a moment ago, as the canvas may have gone since. After a
    // fresh start this gives it up to 5 seconds to appear.
    auto* canvas = static_cast<CanvasApp*>(tavo_record_open_timeout(RECORD_CANVAS, kCanvasWaitMs));
    // Nothing was opened in this case, so there is no record to close before returning.
    if(canvas == nullptr) {
        TAVO_LOG_W(kTag, "canvas did not start in time");
        return 503;
    }
    int code = 200;
    // A canvas on its way out still has its record but is given no elements; 503 tells the client
    // that it is the application and not the request that failed.
    if(canvas_is_closing(canvas)) {
        code = 503;
    } else if(!canvas_show_elements(canvas, app_id, elements)) {
        code = 400;
    }
    tavo_record_close(RECORD_CANVAS);
    return code;
}

void reply_draw(mg_connection* conn, int code) {
    switch(code) {
    case 200:
        http_api_reply_ok(conn);
        break;
    case 423:
        http_api_reply_error(conn, 423, "Loader is busy with another app");
        break;
    case 503:
        http_api_reply_error(conn, 503, "Failed to load app");
        break;
    // Covers both a body that did not parse and elements the canvas did not take.
    default:
        http_api_reply_error(conn, 400, "Bad Request");
        break;
    }
}

bool api_display_draw_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    cJSON* body = json_parse_bounded(msg->body.buf, msg->body.len);
    CanvasElementsArray elements;
    const char* app_id = nullptr;
    // Stands unless parsing succeeds, since show_on_canvas is the only other source of a code.
    int code = 400;
    if(body != nullptr && parse_elements(body, &app_id, &elements)) code = show_on_canvas(app_id, &elements);
    reply_draw(conn, code);
    // Runs for failed requests as well, because parse_elements can leave part of the array filled.
    // The JSON tree goes last, as the elements point into it.
    clear_elements(&elements);
    cJSON_Delete(body);
    return true;
}

bool api_display_delete_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
    TavoString* name = tavo_string_alloc();
    // Another running application is left alone. The reply is a success either way, so clearing
    // twice does no harm.
    if(loader_get_application_name(loader, name) && tavo_string_cmp_str(name, kCanvasAppName) == 0) {
        loader_stop(loader);
    }
    tavo_string_free(name);
    tavo_record_close(RECORD_LOADER);
    http_api_reply_ok(conn);
    return true;
}

// Numbers are sent as JSON strings, like "auto", so a client finds one type in both cases:
// "front":"80" or "front":"auto".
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
    // The two fields are joined without braces, which the reply's format adds:
    // {"front":"auto","back":"80"}.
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
    // An empty text passes the loop untouched with a value of 0, so it has to be refused
    // separately.
    return *text != '\0' && value <= kBrightnessMax;
}

// Asked later with the ticket of the front display's save, when the request handler no longer
// holds the record, so it opens its own. The 0 means it does not wait.
SettingSaveResult front_brightness_saved(uint32_t ticket) {
    auto* front = static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY));
    const SettingSaveResult saved = front_display_wait_brightness_saved(front, ticket, 0);
    tavo_record_close(RECORD_FRONT_DISPLAY);
    return saved;
}

SettingSaveResult back_brightness_saved(uint32_t ticket) {
    auto* back = static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY));
    const SettingSaveResult saved = back_display_wait_brightness_saved(back, ticket, 0);
    tavo_record_close(RECORD_BACK_DISPLAY);
    return saved;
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
    // The first value that fails ends the chain, and a request that names neither display is
    // refused as well.
    const bool valid = msg->query.len > 0 && read_brightness(msg, "front", &has_front, &front) &&
                       read_brightness(msg, "back", &has_back, &back) && (has_front || has_back);
    if(!valid) {
        http_api_reply_error(conn, 400, "Bad Request");
        return true;
    }
    // Both are set before either save is looked at: they are written side by side.
    HttpApiSave saves[HTTP_API_SAVES_MAX];
    // Counts the saves really begun. With only "back" given, its save takes slot 0 and the count
    // is 1, so no unset slot is passed on.
    size_t count = 0;
    auto* front_display = static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY));
    auto* back_display = static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY));
    if(has_front) {
        // The callback is in place before the value is set, otherwise a quick save could end
        // unnoticed.
        front_display_on_brightness_saved(front_display, http_api_save_ended, nullptr);
        saves[count++] = {front_brightness_saved, front_display_set_brightness(front_display, front)};
    }
    if(has_back) {
        back_display_on_brightness_saved(back_display, http_api_save_ended, nullptr);
        saves[count++] = {back_brightness_saved, back_display_set_brightness(back_display, back)};
    }
    tavo_record_close(RECORD_BACK_DISPLAY);
    tavo_record_close(RECORD_FRONT_DISPLAY);
    // Both records are closed by now, which is why each save carries a function that opens its
    // record itself.
    http_api_reply_when_saved(conn, msg, "brightness", saves, count);
    return true;
}

// "draw" and "brightness" each appear twice and are told apart by the method. DELETE on "draw"
// stops the canvas application as a whole, not single elements.
const HttpHandler handlers_display[] = {
    {.uri = "draw", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_display_draw_callback, nullptr}},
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
    // The table is linked into this list, so the head needs a defined value first; malloc gives
    // none.
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, handlers_display, sizeof(handlers_display) / sizeof(handlers_display[0]));
    return ctx;
}

void http_api_display_free(void* ctx) {
    // The list is released through the context, which therefore has to be freed after it.
    http_api_list_free(&static_cast<ApiDisplayCtx*>(ctx)->handlers);
    free(ctx);
}

bool http_api_display_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_request(path, &static_cast<ApiDisplayCtx*>(ctx)->handlers, conn, msg);
}

}  // extern "C"
