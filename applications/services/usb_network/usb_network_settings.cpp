// The USB network's settings: host name and address, from a read-only file on the card.
#include <cctype>
#include <cstdio>
#include <cstring>

#include <cjson/cJSON.h>
#include <toolbox/json_parse.h>

#include "memmgr.h"
#include "storage.h"
#include "tavo_crash.h"
#include "tavo_hal_info.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "usb_network_i.h"

// Keeps the host name and address in one static structure that the getters read.
// usb_network_settings_load reads the file into a temporary buffer and hands it to
// usb_network_settings_apply, which sets the defaults first and then overrides them member by
// member. A missing file, a parse failure or a bad member therefore leaves the defaults in place.
// Loading has to precede the host name and address getters, which check the loaded flag.
#define TAG "UsbNetCfg"

namespace {

constexpr size_t hostname_max = 32;
// The file holds three short members; anything much larger is not a settings file.
constexpr uint64_t settings_size_max = 4096;

struct Settings {
    bool loaded;
    char hostname[hostname_max + 1];
    UsbNetworkAddress address;
} settings;

void settings_set_defaults() {
    strcpy(settings.hostname, USB_NETWORK_DEFAULT_HOSTNAME);
    settings.address = {{10, 0, 4, 20}, {255, 255, 255, 0}, {0, 0, 0, 0}};
    settings.loaded = true;
}

bool parse_ip(const cJSON* item, UsbNetworkIp* out) {
    if(!cJSON_IsString(item)) return false;
    unsigned parts[4];
    char tail;
    if(sscanf(item->valuestring, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
        return false;
    }
    for(unsigned part : parts) {
        if(part > 255) return false;
    }
    *out = {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]), static_cast<uint8_t>(parts[2]),
            static_cast<uint8_t>(parts[3])};
    return true;
}

void apply_hostname(const cJSON* item) {
    if(!cJSON_IsString(item)) return;
    if(!usb_network_hostname_is_valid(item->valuestring)) {
        TAVO_LOG_W(TAG, "Invalid hostname, using \"%s\"", settings.hostname);
        return;
    }
    // The validity check caps the name at 32 characters, so it fits the 33-byte array with its
    // terminator.
    strcpy(settings.hostname, item->valuestring);
}

// Returns a terminated heap copy that the caller frees, or null on any failure. The size is
// checked while still 64 bits wide, before the cast to size_t and the extra byte for the
// terminator.
char* read_file(File* file) {
    const uint64_t size = storage_file_size(file);
    if(size == 0) {
        TAVO_LOG_W(TAG, "Settings file size is 0");
        return nullptr;
    }
    if(size > settings_size_max) {
        TAVO_LOG_W(TAG, "Settings file too large");
        return nullptr;
    }
    auto* text = static_cast<char*>(memmgr_try_alloc(static_cast<size_t>(size) + 1));
    if(text == nullptr) {
        TAVO_LOG_W(TAG, "Failed to read settings file");
        return nullptr;
    }
    if(storage_file_read(file, text, static_cast<size_t>(size)) != size) {
        TAVO_LOG_W(TAG, "Failed to read settings file");
        free(text);
        return nullptr;
    }
    text[size] = '\0';
    return text;
}

}  // namespace

bool usb_network_hostname_is_valid(const char* name) {
    // Scanning stops at 33 characters, enough to tell a name that is too long from one of exactly
    // 32.
    const size_t length = strnlen(name, hostname_max + 1);
    if(length == 0 || length > hostname_max) return false;
    for(size_t i = 0; i < length; i++) {
        // isalnum is undefined for negative values, which a plain char above 127 may have.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if(!isalnum(c) && c != '-') return false;
    }
    return true;
}

void usb_network_settings_apply(const char* text) {
    settings_set_defaults();
    if(text != nullptr) {
        cJSON* root = json_parse_bounded(text, strlen(text));
        if(!cJSON_IsObject(root)) {
            TAVO_LOG_W(TAG, "Failed to parse settings file");
        } else {
            apply_hostname(cJSON_GetObjectItemCaseSensitive(root, "hostname"));
            parse_ip(cJSON_GetObjectItemCaseSensitive(root, "ip"), &settings.address.ip);
            parse_ip(cJSON_GetObjectItemCaseSensitive(root, "netmask"), &settings.address.netmask);
        }
        // Reached for a null root too, which cJSON_Delete accepts, and for valid JSON that is not
        // an object.
        cJSON_Delete(root);
    }
    const UsbNetworkAddress& a = settings.address;
    TAVO_LOG_D(TAG, "Hostname: %s", settings.hostname);
    TAVO_LOG_D(TAG, "IP: %d.%d.%d.%d", a.ip.a, a.ip.b, a.ip.c, a.ip.d);
    TAVO_LOG_D(TAG, "Netmask: %d.%d.%d.%d", a.netmask.a, a.netmask.b, a.netmask.c, a.netmask.d);
}

void usb_network_settings_load(void) {
    auto* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    char* text = nullptr;
    if(storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        text = read_file(file);
        storage_file_close(file);
    }
    storage_file_free(file);
    tavo_record_close(RECORD_STORAGE);
    // text is still null if the file could not be opened or read, which selects the defaults; free
    // accepts null as well.
    usb_network_settings_apply(text);
    free(text);
}

extern "C" {

void usb_network_settings_get_address(UsbNetworkAddress* address) {
    tavo_check(settings.loaded);
    *address = settings.address;
}

const char* usb_network_settings_get_hostname(void) {
    tavo_check(settings.loaded);
    // Points into the static settings, so a later apply changes the text under whoever holds it.
    return settings.hostname;
}

const uint8_t* usb_network_settings_get_mac_address(void) {
    return tavo_hal_version_get_ble_mac();
}

}  // extern "C"
