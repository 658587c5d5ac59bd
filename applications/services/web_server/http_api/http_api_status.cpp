// GET /api/status and its three objects.
#include <cinttypes>

#include "http_api_modules.h"
#include "power.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "version.h"

namespace {

using StatusGetter = bool (*)(TavoString* out);

// Builds the status JSON by letting getters append whole objects to one string. A table pairs each
// getter with a name and serves two requests: an empty path runs the whole table, a name runs the
// one getter that matches. The reply is sent only after the getters have returned, so a failing
// getter gives a 500 and not half a body. The getters are declared ahead because the table takes
// their addresses before their bodies appear.
bool status_get_system(TavoString* out);
bool status_get_power(TavoString* out);
bool status_get_ble(TavoString* out);

struct StatusHandler {
    const char* name;
    StatusGetter get;
};

// The name is both the path segment and the JSON key, and it is printed without escaping, so keep
// it to plain characters. The order here is the order of the keys in the full reply.
const StatusHandler status_handlers[] = {
    {"system", status_get_system},
    {"power", status_get_power},
    {"ble", status_get_ble},
};

// Integer division drops the part of a second: 2500 ticks at 1000 per second give 2.
void append_uptime(TavoString* out) {
    http_api_status_append_uptime(out, static_cast<uint64_t>(tavo_get_tick()) / tavo_kernel_get_tick_frequency());
}

bool status_get_system(TavoString* out) {
    const Version* v = version_get();
    tavo_string_cat_printf(out,
        "{\"version\":\"%s\",\"branch\":\"%s\",\"build_date\":\"%s\",\"commit_hash\":\"%s%s\",",
        version_get_version(v), version_get_gitbranch(v), version_get_builddate(v), version_get_githash(v),
        version_get_dirty_flag(v) ? "-dirty" : "");
    // Adds a bare member without braces or comma; the format above ends in a comma for it, and the
    // brace after it closes the object.
    append_uptime(out);
    tavo_string_cat_str(out, "}");
    return true;
}

const char* power_state_name(const PowerInfo& info) {
    // The full flag counts only while charging is also set; a full battery that is not charging
    // reads "discharging".
    if(info.is_charging && info.is_full_charged) return "charged";
    return info.is_charging ? "charging" : "discharging";
}

bool status_get_power(TavoString* out) {
    PowerInfo info{};
    // The values are copied into the local struct, so the record can be closed before they are
    // formatted.
    power_get_info(static_cast<Power*>(tavo_record_open(POWER_RECORD)), &info);
    tavo_record_close(POWER_RECORD);
    tavo_string_cat_printf(out,
        "{\"state\":\"%s\",\"battery_charge\":%u,\"battery_voltage\":%" PRIu32 ",\"battery_current\":%" PRId32
        ",\"usb_voltage\":%" PRIu32 "}",
        power_state_name(info), static_cast<unsigned>(info.charge), static_cast<uint32_t>(info.voltage_battery),
        info.current_battery, static_cast<uint32_t>(info.voltage_usb));
    return true;
}

bool status_get_ble(TavoString* out) {
    tavo_string_cat_str(out, "{\"state\":\"not implemented\"}");
    return true;
}

void reply_failed(mg_connection* conn) {
    mg_http_reply(conn, 500, HTTP_JSON_HEADERS, HTTP_BODY_ERROR, "Failed to get status");
}

bool reply_all(mg_connection* conn) {
    TavoString* body = tavo_string_alloc();
    bool built = true;
    // Stops at the first getter that fails; the partial text in body is then dropped and the 500
    // goes out instead.
    for(size_t i = 0; built && i < sizeof(status_handlers) / sizeof(status_handlers[0]); i++) {
        tavo_string_cat_printf(body, "%s\"%s\":", i == 0 ? "" : ",", status_handlers[i].name);
        built = status_handlers[i].get(body);
    }
    if(built) {
        mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "{%s}\n", tavo_string_get_cstr(body));
    } else {
        reply_failed(conn);
    }
    tavo_string_free(body);
    return true;
}

}  // namespace

// For example 93784 seconds give "01d 02h 03m 04s". Days are not wrapped, so from 100 days on the
// field simply grows wider.
extern "C" void http_api_status_append_uptime(TavoString* out, uint64_t seconds) {
    tavo_string_cat_printf(out, "\"uptime\":\"%02" PRIu64 "d %02" PRIu64 "h %02" PRIu64 "m %02" PRIu64 "s\"",
        seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
}

extern "C" bool http_api_status_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(tavo_string_empty(path)) return reply_all(conn);
    for(const StatusHandler& handler : status_handlers) {
        if(tavo_string_cmp_str(path, handler.name) != 0) continue;
        TavoString* body = tavo_string_alloc();
        if(handler.get(body)) {
            mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "%s\n", tavo_string_get_cstr(body));
        } else {
            reply_failed(conn);
        }
        tavo_string_free(body);
        return true;
    }
    // An unknown name has sent nothing yet, so false leaves the answer to the caller.
    return false;
}
