// The card files the firmware expects from the asset build, by card path below /ext.
#pragma once

#include <cstdint>

constexpr const char* kStatusBarImages = "apps_assets/status_bar/images";

struct IconName {
    const char* name;  // without ".bin"
    uint32_t width, height;
};

constexpr IconName kStatusBarIcons[] = {
    {"ble_6x8", 6, 8},           {"wifi_8x8", 8, 8},          {"sound_on_8x8", 8, 8},
    {"sound_off_8x8", 8, 8},     {"usb_8x12", 8, 12},         {"battery_8x18", 8, 18},
    {"battery_charging_4x7", 4, 7}, {"battery_error_2x9", 2, 9},
};
