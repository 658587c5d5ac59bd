// /api/wifi: scan, connect, disconnect, radio on and off, and the connection state, each a
// blocking request to the Wi-Fi service, whose own time-outs bound every wait.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_api_modules.h"
#include "memmgr.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "toolbox/json_parse.h"
#include "wifi.h"

namespace {

// Turns HTTP requests into calls of the Wi-Fi service and its answers into JSON.
// http_api_wifi_alloc builds the route list from handlers_wifi, http_api_wifi_callback walks it,
// and the matching row's callback checks its input, opens the service record for one call, closes
// it and replies. Statuses and enum values are translated through tables indexed by their number,
// so the order of the rows is part of the contract. A callback returns false for a path with
// something left over; once it has replied, with success or error, it returns true so that no
// later row answers again.
constexpr char kTag[] = "HttpWiFi";
constexpr uint8_t kScanMax = 20;
constexpr size_t kSsidMax = 32;  // bytes, as the standard allows
constexpr size_t kPassphraseMax = WIFI_PASSPHRASE_SIZE;

struct ApiWifiCtx {
    HttpHandlersList handlers;
};

struct ApiWifiResponseData {
    int code;
    const char* message;
};

// Indexed by the numeric WifiStatus: a new status needs its row at the same position, or clients
// get another status's code and text.
const ApiWifiResponseData wifi_response_data[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Not initialized"},
    {400, "Already initialized"},
    {503, "Failed to initialize"},
    {400, "Already connected"},
    {400, "Access point not found"},
    {400, "Improper command for current state"},
};
constexpr size_t kStatusRows = sizeof(wifi_response_data) / sizeof(wifi_response_data[0]);

// The position in each of these name tables is the enum value: name_of reads them by index for
// replies, and value_of turns a client's name back into that index for the casts in the parsers.
// Reordering a table changes both directions at once.
const char* const wifi_state[] = {"disabled", "enabled", "connected"};
const char* const security_modes[] = {"Open", "WPA", "WPA2", "WEP", "WPA (Enterprise)", "WPA2 (Enterprise)",
    "WPA/WPA2", "WPA3", "WPA2/WPA3", "WPA3 (Enterprise)", "WPA2/WPA3 (Enterprise)"};
const char* const wifi_ip_method[] = {"static", "dhcp"};
const char* const wifi_ip_type[] = {"ipv4", "ipv6"};

// N comes from the table itself, so the bound follows when rows are added. With the eleven
// security modes, index 10 is the last name and 11 gives "unknown".
template <size_t N>
const char* name_of(const char* const (&table)[N], unsigned index) {
    return index < N ? table[index] : "unknown";  // the coprocessor's values are not trusted
}

// The match is exact and case-sensitive: "WPA2" gives 2, "wpa2" gives false. On false, *value is
// left as it was, so callers must test the result before they use it.
template <size_t N>
bool value_of(const char* const (&table)[N], const char* name, uint8_t* value) {
    for(size_t i = 0; i < N; i++) {
        if(strcmp(table[i], name) == 0) {
            *value = static_cast<uint8_t>(i);
            return true;
        }
    }
    return false;
}

// Gives a valid row for any number: 7 picks the last of the eight, while 8 and above are logged
// and fall back to the generic error.
const ApiWifiResponseData& response_of(unsigned status) {
    if(status < kStatusRows) return wifi_response_data[status];
    TAVO_LOG_W(kTag, "Unknown wifi status: %d, return generic error", static_cast<int>(status));
    return wifi_response_data[WifiStatusError];
}

// Pair each call with wifi_close once the service call has returned; the callbacks here hold the
// record for a single call and release it before they reply.
Wifi* wifi_open() { return static_cast<Wifi*>(tavo_record_open(RECORD_WIFI)); }
void wifi_close() { tavo_record_close(RECORD_WIFI); }

void reply_status(mg_connection* conn, WifiStatus status) {
    const ApiWifiResponseData& response = response_of(status);
    if(response.code == 200) {
        http_api_reply_ok(conn);
    } else {
        http_api_reply_error(conn, response.code, response.message);
    }
}

// A 400 whose message may quote the client's text: built by cJSON, so it stays valid JSON.
__attribute__((format(printf, 2, 3))) void reply_error_printf(mg_connection* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TavoString* text = tavo_string_alloc_vprintf(format, args);
    // The text is complete at this point, and the argument list must be ended before the function
    // goes on to its several outcomes.
    va_end(args);
    cJSON* body = cJSON_CreateObject();
    // cJSON's add functions accept a null object and return null, so a failed cJSON_CreateObject
    // ends in the fixed reply below without a check of its own.
    char* printed = cJSON_AddStringToObject(body, "error", tavo_string_get_cstr(text)) != nullptr
                        ? cJSON_PrintUnformatted(body)
                        : nullptr;
    if(printed != nullptr) {
        // The client's text goes in as an argument and not as the format, so a "%" in an SSID or
        // key is sent as it stands.
        mg_http_reply(conn, 400, HTTP_JSON_HEADERS, "%s\n", printed);
        cJSON_free(printed);
    } else {
        http_api_reply_error(conn, 400, "Bad Request");
    }
    cJSON_Delete(body);
    tavo_string_free(text);
}

// The object printed; 500 when memory runs short.
void reply_json(mg_connection* conn, cJSON* root) {
    // Takes ownership of root, which is deleted on both paths. Null is a valid argument and means
    // that building the tree failed, so callers can pass a builder's result straight on.
    char* text = root != nullptr ? cJSON_Print(root) : nullptr;
    if(text == nullptr) {
        http_api_reply_error(conn, 500, "Out of memory");
    } else {
        mg_http_reply(conn, 200, HTTP_JSON_HEADERS, "%s", text);
        cJSON_free(text);
    }
    cJSON_Delete(root);
}

bool simple_call(TavoString* path, mg_connection* conn, WifiStatus (*call)(Wifi*)) {
    // A leftover such as "enable/x" is not this route: false lets the dispatcher try the next row.
    // After the call the reply is sent whatever the status, hence true.
    if(!tavo_string_empty(path)) return false;
    WifiStatus status = call(wifi_open());
    wifi_close();
    reply_status(conn, status);
    return true;
}

bool api_wifi_get_networks_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    // Room for the full kScanMax results is taken from the heap for the length of the request. The
    // try variant reports failure as null, which becomes a 500 here.
    auto* results = static_cast<WifiScanResult*>(memmgr_try_alloc(sizeof(WifiScanResult) * kScanMax));
    if(results == nullptr) {
        http_api_reply_error(conn, 500, "Out of memory");
        return true;
    }
    uint8_t count = 0;
    WifiStatus status = wifi_scan(wifi_open(), results, &count, kScanMax);
    wifi_close();
    if(status != WifiStatusOk) {
        reply_status(conn, status);
    } else {
        // The count steers the loop over results, so it is held to the 20 entries allocated even
        // if the service reports more.
        if(count > kScanMax) count = kScanMax;
        cJSON* root = cJSON_CreateObject();
        cJSON* list = cJSON_AddArrayToObject(root, "networks");
        bool built = cJSON_AddNumberToObject(root, "count", count) != nullptr && list != nullptr;
        // The first failed allocation clears built and ends the loop; later entries are not
        // attempted.
        for(uint8_t i = 0; built && i < count; i++) {
            cJSON* item = cJSON_CreateObject();
            // cJSON copies the name up to its terminator, so one is forced into the last byte to
            // keep that read within the field.
            results[i].ssid[WIFI_SSID_SIZE - 1] = '\0';
            built = item != nullptr && cJSON_AddItemToArray(list, item) &&
                    cJSON_AddStringToObject(item, "ssid", results[i].ssid) != nullptr &&
                    cJSON_AddStringToObject(item, "security", name_of(security_modes, results[i].security_mode)) !=
                        nullptr &&
                    cJSON_AddNumberToObject(item, "rssi", results[i].rssi) != nullptr;
        }
        // A partly built tree is deleted and null passed on, so the client gets a 500 and not a
        // list shorter than its "count".
        reply_json(conn, built ? root : (cJSON_Delete(root), nullptr));
    }
    free(results);
    return true;
}

// Eight groups of up to four hex digits, seven colons and the terminator take 40 bytes at most, so
// 48 hold either form. Each 32-bit word gives two groups, high half first: 0x12340ABC prints as
// "1234:ABC". Runs of zero groups are written out, not shortened to "::".
void address_text(const WifiIpConfig& ip, char (&text)[48]) {
    if(ip.type == WifiIpTypeV6) {
        const uint32_t* w = ip.ip6.global.value;
        snprintf(text, sizeof(text), "%X:%X:%X:%X:%X:%X:%X:%X", static_cast<unsigned>(w[0] >> 16),
            static_cast<unsigned>(w[0] & 0xffff), static_cast<unsigned>(w[1] >> 16), static_cast<unsigned>(w[1] & 0xffff),
            static_cast<unsigned>(w[2] >> 16), static_cast<unsigned>(w[2] & 0xffff), static_cast<unsigned>(w[3] >> 16),
            static_cast<unsigned>(w[3] & 0xffff));
    } else {
        const uint8_t* b = ip.ip4.address.bytes;
        snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    }
}

// Returns a tree the caller owns, or null when any part could not be allocated. Outside
// WifiStateUp it holds "state" alone, since network name and address are reported only for a live
// connection. info is not const because its SSID gets terminated in place.
cJSON* status_object(WifiInfo& info) {
    cJSON* root = cJSON_CreateObject();
    bool built = cJSON_AddStringToObject(root, "state", name_of(wifi_state, info.state)) != nullptr;
    if(built && info.state == WifiStateUp) {
        info.ssid[WIFI_SSID_SIZE - 1] = '\0';
        char address[48];
        address_text(info.ip_config, address);
        // Attached to root at once, so that deleting root on a failure also frees this child; its
        // place in the output is settled at the end.
        cJSON* ip = cJSON_AddObjectToObject(root, "ip_config");
        built = cJSON_AddStringToObject(root, "ssid", info.ssid) != nullptr &&
                cJSON_AddStringToObject(root, "security", name_of(security_modes, info.securiy_mode)) != nullptr &&
                ip != nullptr &&
                cJSON_AddStringToObject(ip, "ip_method", name_of(wifi_ip_method, info.ip_config.mgmt)) != nullptr &&
                cJSON_AddStringToObject(ip, "ip_type", name_of(wifi_ip_type, info.ip_config.type)) != nullptr &&
                cJSON_AddStringToObject(ip, "address", address) != nullptr;
        // "ssid" and "security" come before "ip_config".
        if(built) cJSON_AddItemToObject(root, "ip_config", cJSON_DetachItemFromObject(root, "ip_config"));
    }
    if(!built) {
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

bool api_wifi_get_status_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    // Zeroed first, so that fields the service leaves alone read as zero and not as stack
    // contents.
    WifiInfo info{};
    WifiStatus status = wifi_get_info(wifi_open(), &info);
    wifi_close();
    if(status != WifiStatusOk) {
        reply_status(conn, status);
    } else {
        reply_json(conn, status_object(info));
    }
    return true;
}

// A member's string, or NULL after the 400 "Key %s is missing".
const char* string_member(mg_connection* conn, const cJSON* object, const char* name) {
    // A null object yields a null item, and a member of another type, such as a number, counts as
    // missing too. The string returned belongs to the tree and is valid only until the tree is
    // deleted.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if(cJSON_IsString(item)) return item->valuestring;
    reply_error_printf(conn, "Key %s is missing", name);
    return nullptr;
}

// The limit is inclusive: an SSID of 32 bytes passes and one of 33 is refused. Just the text's
// bytes are copied, without a terminator, so field must be zeroed beforehand, as the connect
// callback does.
bool copy_bounded(mg_connection* conn, const char* name, const char* text, char* field, size_t max) {
    size_t len = strlen(text);
    if(len > max) {
        reply_error_printf(conn, "%s is too long", name);
        return false;
    }
    memcpy(field, text, len);
    return true;
}

bool parse_ipv4(mg_connection* conn, const cJSON* ip_config, const char* name, WifiIpv4* out) {
    const char* text = string_member(conn, ip_config, name);
    if(text == nullptr) return false;
    mg_addr addr{};
    // mg_aton reads both address families, which is why a text that parsed still has to be checked
    // for IPv6 before its first four bytes are taken.
    if(!mg_aton(mg_str(text), &addr)) {
        reply_error_printf(conn, "Unable to parse %s as a valid ip", text);
        return false;
    }
    if(addr.is_ip6) {
        reply_error_printf(conn, "Address %s is not IPv4", text);
        return false;
    }
    memcpy(out->bytes, addr.ip, sizeof(out->bytes));
    return true;
}

// Fills ip from the "ip_config" object. With "dhcp" no address is read; with "static" the type,
// address, mask and gateway are all required. False means the error reply has already gone out.
bool parse_ip_config(mg_connection* conn, const cJSON* root, WifiIpConfig* ip) {
    const cJSON* ip_config = cJSON_GetObjectItemCaseSensitive(root, "ip_config");
    if(!cJSON_IsObject(ip_config)) {
        reply_error_printf(conn, "%s is missing", "ip_config");
        return false;
    }
    const char* method = string_member(conn, ip_config, "ip_method");
    if(method == nullptr) return false;
    uint8_t value = 0;
    if(!value_of(wifi_ip_method, method, &value)) {
        reply_error_printf(conn, "%s is not valid ip_method", method);
        return false;
    }
    ip->mgmt = static_cast<WifiIpManagement>(value);
    const cJSON* type_item = cJSON_GetObjectItemCaseSensitive(ip_config, "ip_type");
    // IPv4 is the default when a DHCP request leaves out "ip_type". If the key is present it must
    // be valid even for DHCP, and for a static set-up it is mandatory.
    ip->type = WifiIpTypeV4;
    if(ip->mgmt == WifiIpManagementStatic || type_item != nullptr) {
        const char* type = string_member(conn, ip_config, "ip_type");
        if(type == nullptr) return false;
        if(!value_of(wifi_ip_type, type, &value)) {
            reply_error_printf(conn, "%s is not valid ip_type", type);
            return false;
        }
        ip->type = static_cast<WifiIpType>(value);
    }
    if(ip->mgmt != WifiIpManagementStatic) return true;
    // The settings file keeps IPv4 addresses only: a static IPv6 set-up would be lost at boot.
    if(ip->type == WifiIpTypeV6) {
        reply_error_printf(conn, "%s is not valid ip_type", "ipv6");
        return false;
    }
    // The chain stops at the first bad address, so the client gets one error reply and not up to
    // three.
    return parse_ipv4(conn, ip_config, "address", &ip->ip4.address) &&
           parse_ipv4(conn, ip_config, "mask", &ip->ip4.mask) &&
           parse_ipv4(conn, ip_config, "gateway", &ip->ip4.gateway);
}

// Checks run in a fixed order, SSID, password, security, IP, and the first failure sends the reply
// and ends the parse. "password" must be present even for "Open", though an empty string passes.
bool parse_connect(mg_connection* conn, const cJSON* root, WifiCredentials* credentials, WifiIpConfig* ip) {
    const char* ssid = string_member(conn, root, "ssid");
    if(ssid == nullptr || !copy_bounded(conn, "ssid", ssid, credentials->ssid, kSsidMax)) return false;
    const char* password = string_member(conn, root, "password");
    if(password == nullptr ||
        !copy_bounded(conn, "password", password, credentials->passphrase, kPassphraseMax)) {
        return false;
    }
    const char* security = string_member(conn, root, "security");
    if(security == nullptr) return false;
    uint8_t mode = 0;
    if(!value_of(security_modes, security, &mode)) {
        reply_error_printf(conn, "%s is not valid security mode", security);
        return false;
    }
    credentials->security_mode = static_cast<WifiSecurityMode>(mode);
    return parse_ip_config(conn, root, ip);
}

bool api_wifi_connect_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void*) {
    if(!tavo_string_empty(path)) return false;
    // The zeroing matters: copy_bounded writes no terminator and relies on the bytes after the
    // text being zero.
    WifiCredentials credentials{};
    WifiIpConfig ip{};
    cJSON* root = json_parse_bounded(msg->body.buf, msg->body.len);
    bool parsed = parse_connect(conn, root, &credentials, &ip);
    // Credentials and addresses were copied out of the tree, so it can go before the service call,
    // which may block for long.
    cJSON_Delete(root);
    if(parsed) {
        // Reached only after a full parse; otherwise parse_connect has replied and a second reply
        // would break the exchange.
        WifiStatus status = wifi_connect(wifi_open(), &credentials, &ip);
        wifi_close();
        reply_status(conn, status);
    }
    return true;
}

bool api_wifi_disconnect_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    return simple_call(path, conn, wifi_disconnect);
}

bool api_wifi_forget_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    if(!tavo_string_empty(path)) return false;
    http_api_reply_error(conn, 400, "Not implemented");
    return true;
}

bool api_wifi_enable_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    return simple_call(path, conn, wifi_init);
}

bool api_wifi_disable_callback(TavoString* path, mg_connection* conn, mg_http_message*, void*) {
    return simple_call(path, conn, wifi_deinit);
}

// The method is part of the match: a GET on "connect" fits no row and is reported as not handled.
// The callbacks ignore their context argument, so no row allocates one.
const HttpHandler handlers_wifi[] = {
    {.uri = "networks", .method = "GET", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_wifi_get_networks_callback, nullptr}},
    {.uri = "connect", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_wifi_connect_callback, nullptr}},
    {.uri = "disconnect", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_wifi_disconnect_callback, nullptr}},
    {.uri = "forget", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_wifi_forget_callback, nullptr}},
    {.uri = "enable", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_wifi_enable_callback, nullptr}},
    {.uri = "disable", .method = "POST", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_wifi_disable_callback, nullptr}},
    {.uri = "status", .method = "GET", .type = HttpHandlerCustom,
        .custom = {nullptr, nullptr, api_wifi_get_status_callback, nullptr}},
};

}  // namespace

extern "C" {

void* http_api_wifi_alloc(void) {
    auto* ctx = static_cast<ApiWifiCtx*>(malloc(sizeof(ApiWifiCtx)));
    // Must be null before the table is added, because each added row links itself in front of the
    // current head and malloc leaves the field undefined.
    ctx->handlers.head = nullptr;
    http_handlers_add_table(&ctx->handlers, handlers_wifi, sizeof(handlers_wifi) / sizeof(handlers_wifi[0]));
    return ctx;
}

void http_api_wifi_free(void* ctx) {
    // The list head lies inside ctx, so the rows are released before ctx itself.
    http_api_list_free(&static_cast<ApiWifiCtx*>(ctx)->handlers);
    free(ctx);
}

bool http_api_wifi_callback(TavoString* path, mg_connection* conn, mg_http_message* msg, void* ctx) {
    return http_handle_request(path, &static_cast<ApiWifiCtx*>(ctx)->handlers, conn, msg);
}

// Gives callers outside these routes the same translation. *message points to a constant string
// that must not be freed.
int http_api_wifi_status_code(uint8_t status, const char** message) {
    const ApiWifiResponseData& response = response_of(status);
    *message = response.message;
    return response.code;
}

}  // extern "C"
