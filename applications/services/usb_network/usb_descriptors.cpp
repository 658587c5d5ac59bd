// The device, qualifier, configuration, string, BOS and Microsoft OS 2.0 descriptors of the
// CDC-NCM network function, with WebUSB's landing page.
#include "usb_descriptors.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "tusb.h"
#include "usb_network.h"

namespace {

constexpr uint8_t lo(uint16_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}
constexpr uint8_t hi(uint16_t value) {
    return static_cast<uint8_t>(value >> 8);
}

constexpr uint16_t bulk_size_hs = 512;
constexpr uint16_t bulk_size_fs = 64;
constexpr uint16_t segment_size = 1514;
constexpr size_t string_max_chars = 32;

constexpr std::array<uint8_t, USB_SRV_CONFIGURATION_SIZE> configuration(uint16_t bulk) {
    return {
        // configuration: 2 interfaces, bus powered, 500 mA
        9, 2, lo(USB_SRV_CONFIGURATION_SIZE), hi(USB_SRV_CONFIGURATION_SIZE), 2, 1, 0, 0x80, 0xFA,
        // interface association: interfaces 0 and 1, communications / NCM
        8, 11, 0, 2, 0x02, 0x0D, 0, 0,
        // interface 0: communication, one notification endpoint
        9, 4, 0, 0, 1, 0x02, 0x0D, 0, 4,
        // CDC header, 1.10
        5, 0x24, 0x00, 0x10, 0x01,
        // CDC union: control 0, data 1
        5, 0x24, 0x06, 0, 1,
        // Ethernet networking: MAC string 5, no statistics, 1514-byte segments, no filters
        13, 0x24, 0x0F, 5, 0, 0, 0, 0, lo(segment_size), hi(segment_size), 0, 0, 0,
        // NCM 1.00, no optional capabilities
        6, 0x24, 0x1A, 0x00, 0x01, 0,
        // notification endpoint 0x81, interrupt, 64 bytes, every 50
        7, 5, 0x81, 3, 64, 0, 50,
        // interface 1 alternate 0: data, no endpoints
        9, 4, 1, 0, 0, 0x0A, 0, 0x01, 0,
        // interface 1 alternate 1: data, bulk in and out
        9, 4, 1, 1, 2, 0x0A, 0, 0x01, 0,
        7, 5, 0x82, 2, lo(bulk), hi(bulk), 0,
        7, 5, 0x02, 2, lo(bulk), hi(bulk), 0,
    };
}

constexpr auto configuration_hs = configuration(bulk_size_hs);
constexpr auto configuration_fs = configuration(bulk_size_fs);

// Appends a UTF-16 little-endian text with its terminator(s).
template <size_t N>
constexpr size_t put_utf16(std::array<uint8_t, N>& out, size_t at, const char* text, size_t terminators) {
    for(; *text; text++) {
        out[at++] = static_cast<uint8_t>(*text);
        out[at++] = 0;
    }
    for(size_t i = 0; i < terminators; i++) {
        out[at++] = 0;
        out[at++] = 0;
    }
    return at;
}

constexpr std::array<uint8_t, USB_SRV_MS_OS_20_SET_SIZE> ms_os_20_set() {
    std::array<uint8_t, USB_SRV_MS_OS_20_SET_SIZE> set{};
    constexpr uint8_t head[] = {
        // set header: Windows 8.1 and later
        10, 0, 0, 0, 0x00, 0x00, 0x03, 0x06, lo(USB_SRV_MS_OS_20_SET_SIZE), hi(USB_SRV_MS_OS_20_SET_SIZE),
        // configuration subset
        8, 0, 1, 0, 0, 0, 168, 0,
        // function subset from interface 0
        8, 0, 2, 0, 0, 0, 160, 0,
        // compatible id
        20, 0, 3, 0, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        // registry property: length 132, REG_MULTI_SZ, name of 42 bytes
        132, 0, 4, 0, 7, 0, 42, 0,
    };
    size_t at = 0;
    for(uint8_t byte : head) set[at++] = byte;
    at = put_utf16(set, at, "DeviceInterfaceGUIDs", 1);
    set[at++] = 80;
    set[at++] = 0;
    put_utf16(set, at, "{12345678-0D08-43FD-8B3E-127CA8AFFF9D}", 2);
    return set;
}

constexpr auto ms_os_20 = ms_os_20_set();

}  // namespace

extern "C" {

const uint8_t usb_srv_device_descriptor[18] = {
    18, 1, 0x10, 0x02, 0xEF, 0x02, 0x01, 64,
    lo(USB_SRV_VENDOR_ID), hi(USB_SRV_VENDOR_ID), lo(USB_SRV_PRODUCT_ID), hi(USB_SRV_PRODUCT_ID),
    0x01, 0x01, 1, 2, 3, 1,
};

const uint8_t usb_srv_qualifier_descriptor[10] = {10, 6, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0};

const uint8_t usb_srv_bos_descriptor[USB_SRV_BOS_SIZE] = {
    5, 15, lo(USB_SRV_BOS_SIZE), hi(USB_SRV_BOS_SIZE), 2,
    // WebUSB platform capability {3408b638-09a9-47a0-8bfd-a0768815b665}, 1.00, landing page 1
    24, 16, 5, 0, 0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15,
    0xB6, 0x65, 0x00, 0x01, USB_SRV_VENDOR_REQUEST_WEBUSB, 1,
    // Microsoft OS 2.0 platform capability {d8dd60df-4589-4cc7-9cd2-659d9e648a9f}
    28, 16, 5, 0, 0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64,
    0x8A, 0x9F, 0x00, 0x00, 0x03, 0x06, lo(USB_SRV_MS_OS_20_SET_SIZE), hi(USB_SRV_MS_OS_20_SET_SIZE),
    USB_SRV_VENDOR_REQUEST_MS_OS_20, 0,
};

const uint8_t* usb_srv_configuration(bool high_speed) {
    return high_speed ? configuration_hs.data() : configuration_fs.data();
}

const uint8_t* usb_srv_ms_os_20_set(void) {
    return ms_os_20.data();
}

bool usb_srv_string_descriptor(uint8_t index, uint16_t* out, size_t out_count) {
    if(out_count < string_max_chars + 1) return false;
    char mac_text[13];
    const char* text = nullptr;
    switch(index) {
    case 0:
        out[0] = static_cast<uint16_t>((TUSB_DESC_STRING << 8) | 4);
        out[1] = 0x0409;
        return true;
    case 1:
        text = USB_SRV_MANUFACTURER;
        break;
    case 2:
        text = "VIMO USB Ethernet";
        break;
    case 3:
        text = "0";
        break;
    case 4:
        text = "Network Interface";
        break;
    case 5: {
        const uint8_t* mac = usb_network_settings_get_mac_address();
        snprintf(mac_text, sizeof(mac_text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5]);
        text = mac_text;
        break;
    }
    default:
        return false;
    }
    const size_t length = strnlen(text, string_max_chars);
    for(size_t i = 0; i < length; i++) out[1 + i] = static_cast<uint8_t>(text[i]);
    out[0] = static_cast<uint16_t>((TUSB_DESC_STRING << 8) | (2 * length + 2));
    return true;
}

size_t usb_srv_url_descriptor(uint8_t* out, size_t out_size) {
    static constexpr char suffix[] = ".local";
    const char* name = usb_network_settings_get_hostname();
    const size_t name_length = strlen(name);
    const size_t size = 3 + name_length + sizeof(suffix) - 1;
    if(size > out_size || size > 255) return 0;
    out[0] = static_cast<uint8_t>(size);
    out[1] = TUSB_DESC_STRING;
    out[2] = 0;  // plain HTTP
    memcpy(out + 3, name, name_length);
    memcpy(out + 3 + name_length, suffix, sizeof(suffix) - 1);
    return size;
}

}  // extern "C"
