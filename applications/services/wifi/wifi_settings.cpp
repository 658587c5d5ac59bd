// "/data/settings.json" of the Wi-Fi service: whether the radio is wanted, the credentials with
// the passphrase in protected form, and the addressing. Written to a side file first, so a
// failed write never leaves a cut document behind.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <cjson/cJSON.h>
#include <toolbox/json_parse.h>

#include "memmgr.h"
#include "storage.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "wifi_i.h"

#define TAG "WifiSrv"

namespace {

// The live document. wifi_write_text never opens it for writing: it is only replaced by the
// finished side file, so a reader finds either the old text or the new one.
constexpr const char* wifi_settings_path = "/data/settings.json";
constexpr const char* wifi_settings_new_path = "/data/settings.json.new";
// A handful of short members; anything much larger is not this file.
constexpr uint64_t wifi_settings_size_max = 4096;

// The position of a name is its enum value: parsing casts the index found here to WifiSecurityMode
// and wifi_build indexes by the mode. "wpa2" at position 2 therefore reads and writes as mode 2.
// Reordering the names changes the meaning of saved files, and a mode added to the enum without a
// name here would leave a null pointer for strcasecmp.
constexpr const char* wifi_security_names[WifiSecurityModeMax] = {
    "open", "wpa", "wpa2", "wep", "wpa_enterprise", "wpa2_enterprise", "wpa_wpa2_mixed", "wpa3",
    "wpa3_transition", "wpa3_enterprise", "wpa3_transition_enterprise"};
constexpr const char* wifi_type_names[WifiIpTypeMax] = {"v4", "v6"};
constexpr const char* wifi_mgmt_names[WifiIpManagementMax] = {"static", "dhcp"};

// Looks a JSON string up in one of the name tables, whose length N is deduced from the array. The
// match ignores case, so "WPA2" gives 2 as "wpa2" does. A missing member arrives as null, fails
// cJSON_IsString and gives -1, the same as an unknown name.
template <size_t N>
int wifi_name_index(const cJSON* item, const char* const (&names)[N]) {
    if(!cJSON_IsString(item)) return -1;
    for(size_t i = 0; i < N; i++) {
        if(strcasecmp(item->valuestring, names[i]) == 0) return static_cast<int>(i);
    }
    return -1;
}

bool wifi_parse_ip4(const cJSON* item, WifiIpv4* out) {
    if(!cJSON_IsString(item)) return false;
    unsigned parts[4];
    char tail;
    if(sscanf(item->valuestring, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
        return false;
    }
    for(size_t i = 0; i < 4; i++) {
        if(parts[i] > 255) return false;
        out->bytes[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

bool wifi_parse_credentials(const cJSON* credentials, WifiSettings* settings, bool* plain_psk) {
    if(!cJSON_IsObject(credentials)) return false;
    const cJSON* ssid = cJSON_GetObjectItemCaseSensitive(credentials, "ssid");
    const int security = wifi_name_index(cJSON_GetObjectItemCaseSensitive(credentials, "security"),
                                         wifi_security_names);
    if(!cJSON_IsString(ssid) || security < 0) return false;
    WifiCredentials& out = settings->credentials;
    // Zeroing first gives the SSID its terminator, because the strncpy below copies at most one
    // byte less than the field. It also leaves the passphrase empty for an open network.
    memset(&out, 0, sizeof out);
    strncpy(out.ssid, ssid->valuestring, sizeof out.ssid - 1);
    out.security_mode = static_cast<WifiSecurityMode>(security);
    // An open network needs no "psk", and one that is present is ignored.
    if(out.security_mode == WifiSecurityModeOpen) return true;
    const cJSON* psk = cJSON_GetObjectItemCaseSensitive(credentials, "psk");
    if(!cJSON_IsString(psk)) return false;
    size_t length = 0;
    // Three outcomes: a negative result refuses the credentials, zero means the text is not in
    // protected form and is taken as the passphrase itself, and a positive one leaves the
    // recovered passphrase in place.
    const int recovered = wifi_psk_recover(psk->valuestring, out.passphrase, &length);
    if(recovered < 0) return false;
    if(recovered == 0) {
        *plain_psk = true;
        // The copy is bounded by the field. A text that fills it leaves no terminator, so readers
        // have to measure the passphrase with strnlen, as wifi_build does.
        memcpy(out.passphrase, psk->valuestring, strnlen(psk->valuestring, sizeof out.passphrase));
    }
    return true;
}

// Reads the addressing. DHCP is accepted for both types and needs no addresses; a static setup is
// accepted for v4 only and needs all three.
bool wifi_parse_ip(const cJSON* ip, WifiIpConfig* out) {
    if(!cJSON_IsObject(ip)) return false;
    const int type = wifi_name_index(cJSON_GetObjectItemCaseSensitive(ip, "type"), wifi_type_names);
    const int mgmt = wifi_name_index(cJSON_GetObjectItemCaseSensitive(ip, "mgmt"), wifi_mgmt_names);
    if(type < 0 || mgmt < 0) return false;
    // Cleared only after both names are known, so an unknown type or mgmt leaves the output as it
    // was. With DHCP the addresses stay zero.
    memset(out, 0, sizeof *out);
    out->type = static_cast<WifiIpType>(type);
    out->mgmt = static_cast<WifiIpManagement>(mgmt);
    if(out->mgmt == WifiIpManagementDynamic) return true;
    if(out->type != WifiIpTypeV4) return false;
    const cJSON* settings = cJSON_GetObjectItemCaseSensitive(ip, "settings");
    return cJSON_IsObject(settings) &&
           wifi_parse_ip4(cJSON_GetObjectItemCaseSensitive(settings, "address"), &out->ip4.address) &&
           wifi_parse_ip4(cJSON_GetObjectItemCaseSensitive(settings, "netmask"), &out->ip4.mask) &&
           wifi_parse_ip4(cJSON_GetObjectItemCaseSensitive(settings, "gateway"), &out->ip4.gateway);
}

bool wifi_add_ip4(cJSON* object, const char* name, const WifiIpv4& ip) {
    char text[16];
    snprintf(text, sizeof text, "%hhu.%hhu.%hhu.%hhu", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
    return cJSON_AddStringToObject(object, name, text) != nullptr;
}

// Fills root with the members that wifi_settings_parse reads back. On false root is left half
// filled; the caller deletes it, which also frees the objects attached so far.
bool wifi_build(cJSON* root, const WifiSettings* settings) {
    const WifiCredentials& credentials = settings->credentials;
    const WifiIpConfig& ip_config = settings->ip_config;
    // These values index the name tables below, so one out of range stops here instead of reading
    // past a table.
    tavo_check(credentials.security_mode < WifiSecurityModeMax);
    tavo_check(ip_config.type < WifiIpTypeMax && ip_config.mgmt < WifiIpManagementMax);
    // The version has to stay 0 as long as wifi_settings_parse accepts nothing else.
    if(!cJSON_AddNumberToObject(root, "version", 0) || !cJSON_AddBoolToObject(root, "enabled", settings->enabled)) {
        return false;
    }
    cJSON* cred = cJSON_AddObjectToObject(root, "credentials");
    // cJSON needs a terminated string. The extra zero byte supplies the terminator even when the
    // SSID uses all WIFI_SSID_SIZE bytes.
    char ssid[WIFI_SSID_SIZE + 1] = {};
    memcpy(ssid, credentials.ssid, WIFI_SSID_SIZE);
    if(!cred || !cJSON_AddStringToObject(cred, "ssid", ssid)) return false;
    if(credentials.security_mode != WifiSecurityModeOpen) {
        char psk[wifi_psk_text_max];
        const size_t length = strnlen(credentials.passphrase, WIFI_PASSPHRASE_SIZE);
        if(!wifi_psk_protect(credentials.passphrase, length, psk, sizeof psk)) return false;
        if(!cJSON_AddStringToObject(cred, "psk", psk)) return false;
    }
    if(!cJSON_AddStringToObject(cred, "security", wifi_security_names[credentials.security_mode])) return false;
    cJSON* ip = cJSON_AddObjectToObject(root, "ip");
    if(!ip || !cJSON_AddStringToObject(ip, "type", wifi_type_names[ip_config.type]) ||
       !cJSON_AddStringToObject(ip, "mgmt", wifi_mgmt_names[ip_config.mgmt])) {
        return false;
    }
    if(ip_config.mgmt != WifiIpManagementStatic) return true;
    cJSON* addresses = cJSON_AddObjectToObject(ip, "settings");
    if(!addresses) return false;
    if(ip_config.type != WifiIpTypeV4) return true;
    return wifi_add_ip4(addresses, "address", ip_config.ip4.address) &&
           wifi_add_ip4(addresses, "netmask", ip_config.ip4.mask) &&
           wifi_add_ip4(addresses, "gateway", ip_config.ip4.gateway);
}

// Returns the whole file as a terminated string that the caller releases with free, or null when
// the file is empty, over the limit, short on reading or there is no memory.
char* wifi_read_text(File* file) {
    const uint64_t size = storage_file_size(file);
    if(size == 0 || size > wifi_settings_size_max) return nullptr;
    auto* text = static_cast<char*>(memmgr_try_alloc(static_cast<size_t>(size) + 1));
    if(text == nullptr) return nullptr;
    if(storage_file_read(file, text, static_cast<size_t>(size)) != size) {
        free(text);
        return nullptr;
    }
    text[size] = '\0';
    return text;
}

bool wifi_write_text(Storage* storage, const char* text) {
    File* file = storage_file_alloc(storage);
    const size_t length = strlen(text);
    bool ok = storage_file_open(file, wifi_settings_new_path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
    ok = ok && storage_file_write(file, text, length) == length;
    // The close stands left of && so that it runs even after a failed open or write. Its own
    // failure counts too, and keeps an incomplete side file from replacing the settings.
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    if(ok) ok = storage_common_replace(storage, wifi_settings_new_path, wifi_settings_path) == FSE_OK;
    // Without the settings file the new one may be the only complete copy: it stays for the loader.
    if(!ok && storage_file_exists(storage, wifi_settings_path)) storage_common_remove(storage, wifi_settings_new_path);
    return ok;
}

}  // namespace

void wifi_settings_init_defaults(WifiSettings* settings) {
    // All zero means the radio is off and, by the first entries of the name tables, "open", "v4"
    // and "static" with zero addresses.
    memset(settings, 0, sizeof *settings);
}

// Each stage runs only if the one before succeeded, and each writes straight into settings. After
// false they may hold a mix of old and new values, so callers should not use them.
bool wifi_settings_parse(const char* text, WifiSettings* settings, bool* plain_psk) {
    *plain_psk = false;
    // A text that does not parse gives a root that fails cJSON_IsObject. The later stages are then
    // skipped, and cJSON_Delete accepts null.
    cJSON* root = json_parse_bounded(text, strlen(text));
    bool ok = cJSON_IsObject(root);
    if(ok) {
        const cJSON* version = cJSON_GetObjectItemCaseSensitive(root, "version");
        const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(root, "enabled");
        ok = cJSON_IsNumber(version) && version->valuedouble == 0 && cJSON_IsBool(enabled);
        if(ok) settings->enabled = cJSON_IsTrue(enabled);
    }
    ok = ok && wifi_parse_credentials(cJSON_GetObjectItemCaseSensitive(root, "credentials"), settings, plain_psk);
    ok = ok && wifi_parse_ip(cJSON_GetObjectItemCaseSensitive(root, "ip"), &settings->ip_config);
    cJSON_Delete(root);
    return ok;
}

// Returns text allocated by cJSON, to be released with cJSON_free, or null when building or
// printing fails.
char* wifi_settings_print(const WifiSettings* settings) {
    cJSON* root = cJSON_CreateObject();
    char* text = nullptr;
    if(root && wifi_build(root, settings)) text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

bool wifi_settings_load_ex(WifiSettings* settings, bool* plain_psk) {
    *plain_psk = false;
    auto* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    // A power loss inside the save's replace leaves only the complete new file.
    if(storage_common_resume_replace(storage, wifi_settings_new_path, wifi_settings_path)) {
        TAVO_LOG_W(TAG, "Settings taken from their interrupted save");
    }
    File* file = storage_file_alloc(storage);
    char* text = nullptr;
    if(storage_file_open(file, wifi_settings_path, FSAM_READ, FSOM_OPEN_EXISTING)) text = wifi_read_text(file);
    storage_file_close(file);
    storage_file_free(file);
    tavo_record_close(RECORD_STORAGE);
    // A missing, empty, oversized or unreadable file all end here, with settings untouched.
    if(text == nullptr) return false;
    // The text is a copy in memory, so parsing runs after the file and the storage record are
    // closed.
    const bool ok = wifi_settings_parse(text, settings, plain_psk);
    free(text);
    return ok;
}

bool wifi_settings_load(WifiSettings* settings) {
    bool plain_psk;
    return wifi_settings_load_ex(settings, &plain_psk);
}

bool wifi_settings_save(const WifiSettings* settings) {
    // The text is complete before storage is opened, so a failure to build it leaves the saved
    // file alone.
    char* text = wifi_settings_print(settings);
    if(text == nullptr) return false;
    auto* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    const bool ok = wifi_write_text(storage, text);
    tavo_record_close(RECORD_STORAGE);
    cJSON_free(text);
    return ok;
}
