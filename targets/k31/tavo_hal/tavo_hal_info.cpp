/*
 * Reports firmware and device facts as key/value pairs and derives a MAC address from the chip's
 * unique id. A constant table pairs the key parts with a value selector; the report loop walks it,
 * turns the selected fact into text and passes both to the property helper, which calls the
 * caller's function. The MAC entry uses the same public function that other code calls, so both
 * give the same address. That function fills one static buffer.
 */
#include "tavo_hal_info.h"

#include <inttypes.h>

#include <array>

#include "k31_mcu.h"
#include "tavo_crash.h"
#include "tavo_hal_version.h"
#include "tavo_string.h"

namespace {

constexpr uint16_t info_api_major = 0;
constexpr uint16_t info_api_minor = 0;
constexpr size_t info_mac_size = 6;
// Locally administered (bit 1 of the first byte set, unicast): never a maker's assigned block.
constexpr uint8_t info_mac_prefix[3] = {0x02, 0x5A, 0x4B};

// Shared by all callers of tavo_hal_version_get_ble_mac, who receive a pointer to it and not a
// copy.
uint8_t info_mac[info_mac_size];

// The unique id is 96 bits, read as three 32-bit words with the lowest address first.
std::array<uint32_t, 3> info_uid_words() {
    const auto* words = static_cast<const uint32_t*>(k31_memory(UID_BASE, 3 * sizeof(uint32_t)));
    return {words[0], words[1], words[2]};
}

enum InfoValue : uint8_t {
    InfoCommit,
    InfoDirty,
    InfoBranch,
    InfoVersion,
    InfoBuildDate,
    InfoTarget,
    InfoApiMajor,
    InfoApiMinor,
    InfoOriginFork,
    InfoOriginGit,
    InfoMac,
    InfoUid,
};

// Key parts for each separator, up to four (a NULL ends a shorter key).
struct InfoKey {
    // Parts left out of an initializer become null, which marks a three-part key.
    const char* underscore[4];
    const char* dot[4];
    InfoValue value;
};

// The table order is the report order. With dots, "commit" would be a value and also the parent of
// "commit.dirty", so the hash moves to "commit.hash"; the branch likewise becomes "branch.name".
// The underscore form has no such nesting and keeps the shorter names.
constexpr InfoKey info_keys[] = {
    {{"u5", "firmware", "commit"}, {"u5", "firmware", "commit", "hash"}, InfoCommit},
    {{"u5", "firmware", "commit", "dirty"}, {"u5", "firmware", "commit", "dirty"}, InfoDirty},
    {{"u5", "firmware", "branch"}, {"u5", "firmware", "branch", "name"}, InfoBranch},
    {{"u5", "firmware", "version"}, {"u5", "firmware", "version"}, InfoVersion},
    {{"u5", "firmware", "builddate"}, {"u5", "firmware", "builddate"}, InfoBuildDate},
    {{"u5", "firmware", "target"}, {"u5", "firmware", "target"}, InfoTarget},
    {{"u5", "firmware", "api", "major"}, {"u5", "firmware", "api", "major"}, InfoApiMajor},
    {{"u5", "firmware", "api", "minor"}, {"u5", "firmware", "api", "minor"}, InfoApiMinor},
    {{"u5", "firmware", "origin", "fork"}, {"u5", "firmware", "origin", "fork"}, InfoOriginFork},
    {{"u5", "firmware", "origin", "git"}, {"u5", "firmware", "origin", "git"}, InfoOriginGit},
    {{"u5", "usb", "mac"}, {"u5", "usb", "mac"}, InfoMac},
    {{"u5", "hardware", "uid"}, {"u5", "hardware", "uid"}, InfoUid},
};

// Replaces the content of text, so one string can be reused for the whole table.
void info_value_text(const Version* version, InfoValue value, TavoString* text) {
    switch(value) {
    case InfoCommit: tavo_string_set_str(text, version_get_githash(version)); break;
    case InfoDirty: tavo_string_set_str(text, version_get_dirty_flag(version) ? "true" : "false"); break;
    case InfoBranch: tavo_string_set_str(text, version_get_gitbranch(version)); break;
    case InfoVersion: tavo_string_set_str(text, version_get_version(version)); break;
    case InfoBuildDate: tavo_string_set_str(text, version_get_builddate(version)); break;
    case InfoTarget: tavo_string_printf(text, "%d", version_get_target(version)); break;
    case InfoApiMajor: tavo_string_printf(text, "%d", info_api_major); break;
    case InfoApiMinor: tavo_string_printf(text, "%d", info_api_minor); break;
    case InfoOriginFork: tavo_string_set_str(text, version_get_firmware_origin(version)); break;
    case InfoOriginGit: tavo_string_set_str(text, version_get_git_origin(version)); break;
    case InfoMac: {
        const uint8_t* mac = tavo_hal_version_get_ble_mac();
        tavo_string_printf(text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        break;
    }
    case InfoUid: {
        const auto words = info_uid_words();
        // The highest word comes first, and the zero padding keeps the length at 24 digits: words
        // 1, 2, 3 give 000000030000000200000001.
        tavo_string_printf(text, "%08" PRIx32 "%08" PRIx32 "%08" PRIx32, words[2], words[1], words[0]);
        break;
    }
    }
}

// The helper takes a variable number of parts, so the count passed must match the parts that
// follow. Only the fourth may be null.
void info_key_out(PropertyValueContext* context, const char* const (&parts)[4], const char* value) {
    if(parts[3]) {
        property_value_out(context, nullptr, 4, parts[0], parts[1], parts[2], parts[3], value);
    } else {
        property_value_out(context, nullptr, 3, parts[0], parts[1], parts[2], value);
    }
}

} // namespace

void tavo_hal_info_get(PropertyValueCallback out, char separator, void* context) {
    tavo_check(out);
    const Version* version = tavo_hal_version_get_firmware_version();
    // Without version data nothing is reported and out is not called; returning here also comes
    // before any string is allocated.
    if(!version) return;
    // Holds the key and value strings that the helper reuses for each pair. The last-item flag
    // stays false throughout, so a receiver cannot detect the end from it.
    PropertyValueContext property = {tavo_string_alloc(), tavo_string_alloc(), out, separator, false, context};
    TavoString* text = tavo_string_alloc();
    for(const InfoKey& key : info_keys) {
        info_value_text(version, key.value, text);
        // Any separator other than a dot selects the underscore names.
        info_key_out(&property, separator == '.' ? key.dot : key.underscore, tavo_string_get_cstr(text));
    }
    tavo_string_free(text);
    tavo_string_free(property.value);
    tavo_string_free(property.key);
}

void tavo_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    tavo_check(major && minor);
    *major = info_api_major;
    *minor = info_api_minor;
}

// Recomputes the address on each call from a fixed id, so the result does not change. Callers that
// want to alter it need their own copy.
const uint8_t* tavo_hal_version_get_ble_mac(void) {
    const auto words = info_uid_words();
    info_mac[0] = info_mac_prefix[0];
    info_mac[1] = info_mac_prefix[1];
    info_mac[2] = info_mac_prefix[2];
    // Takes bits 16-23 and 0-7 of word 0 and bits 16-23 of word 1. Words 0x00340012 and 0x0056ABCD
    // give 02:5a:4b:34:12:56.
    info_mac[3] = static_cast<uint8_t>(words[0] >> 16);
    info_mac[4] = static_cast<uint8_t>(words[0]);
    info_mac[5] = static_cast<uint8_t>(words[1] >> 16);
    return info_mac;
}
