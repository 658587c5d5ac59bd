/*
 * Implements the five indicators as LVGL object classes. An alloc function creates the object from
 * its class, whose constructor builds the child images, and the constructors take their pictures
 * from one shared icon table that is filled from the card on first use. After that the setters
 * only toggle hidden flags or change the battery's bar and label, so they never touch the card.
 * Neither the icon table nor the widgets are locked here, so creation and updates have to be
 * serialised by the caller, as the status bar does with the gui lock.
 */
#include "status_bar_indicators.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memmgr.h"
#include "module_class.h"
#include "tavo_log.h"

#define TAG "StatusBar"
#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"

// The base has to stay the first member, here and in the other indicator structs: the constructors
// receive the lv_obj_t pointer and cast it straight to the struct.
struct BleStatusIndicator {
    Widget base;
    lv_obj_t* ble_image;
};

struct WifiStatusIndicator {
    Widget base;
    lv_obj_t* wifi_image;
};

struct AudioStatusIndicator {
    Widget base;
    lv_obj_t* sound_on_image;
    lv_obj_t* sound_off_image;
};

struct UsbStatusIndicator {
    Widget base;
    lv_obj_t* usb_image;
};

struct BatteryStatusIndicator {
    Widget base;
    lv_obj_t* battery_image;
    lv_obj_t* charge_level_bar;
    lv_obj_t* is_charging_state_image;
    lv_obj_t* is_error_state_image;
    lv_obj_t* charge_level_label;
};

namespace {

// The icons are tiny LVGL binary images; anything larger on the card is not one.
constexpr uint32_t icon_file_max_bytes = 512;
// The file header is magic (1 byte), colour format (1), flags, width, height and stride (2 each),
// then 2 bytes that are not read here: 12 in all, with the pixels right after.
constexpr uint32_t icon_header_bytes = 12;

struct Icon {
    const char* file;
    // Tells a failed read from one not yet made. Without it a missing file would be looked for,
    // and logged, at every request for the icon.
    bool tried;
    const lv_image_dsc_t* image;  // null when it could not be read
};

// Read from the card once, when an indicator first shows them, and kept: a draw of the column
// never reads the card.
Icon icons[] = {
    {"ble_6x8.bin", false, nullptr},           {"wifi_8x8.bin", false, nullptr},
    {"sound_on_8x8.bin", false, nullptr},      {"sound_off_8x8.bin", false, nullptr},
    {"usb_8x12.bin", false, nullptr},          {"battery_8x18.bin", false, nullptr},
    {"battery_charging_4x7.bin", false, nullptr}, {"battery_error_2x9.bin", false, nullptr},
};

// Assembles the value byte by byte, so neither alignment nor the CPU's byte order matters: 0x34,
// 0x12 gives 0x1234.
uint16_t le16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

// The descriptor and the file's pixel data in one block; the drawing checks the header.
lv_image_dsc_t* icon_read(lv_fs_file_t* f) {
    uint32_t size = 0;
    // The size is taken by seeking to the end, and the seek back to 0 is needed before the read. A
    // file of 12 bytes or fewer has no pixels and is refused, which also keeps the header reads
    // and the subtraction for data_size in range.
    if(lv_fs_seek(f, 0, LV_FS_SEEK_END) != LV_FS_RES_OK || lv_fs_tell(f, &size) != LV_FS_RES_OK ||
       size <= icon_header_bytes || size > icon_file_max_bytes || lv_fs_seek(f, 0, LV_FS_SEEK_SET) != LV_FS_RES_OK)
        return nullptr;
    // The file goes in whole behind the descriptor: a 76-byte file takes sizeof(lv_image_dsc_t) +
    // 76 bytes, of which the last 64 are pixels. Running out of memory costs only the icon, as the
    // result is null.
    auto* block = static_cast<uint8_t*>(memmgr_try_alloc(sizeof(lv_image_dsc_t) + size));
    if(!block) return nullptr;
    uint8_t* bytes = block + sizeof(lv_image_dsc_t);
    uint32_t read = 0;
    if(lv_fs_read(f, bytes, size, &read) != LV_FS_RES_OK || read != size) {
        free(block);
        return nullptr;
    }
    auto* image = reinterpret_cast<lv_image_dsc_t*>(block);
    *image = lv_image_dsc_t{};
    image->header.magic = bytes[0];
    image->header.cf = bytes[1];
    image->header.flags = le16(bytes + 2);
    image->header.w = le16(bytes + 4);
    image->header.h = le16(bytes + 6);
    image->header.stride = le16(bytes + 8);
    // The pixels are not copied again: data points into the same block, so the block must live as
    // long as any image uses the descriptor, and one free would release both.
    image->data = bytes + icon_header_bytes;
    image->data_size = size - icon_header_bytes;
    return image;
}

const lv_image_dsc_t* icon_load(const char* file) {
    // The longest path in use is 35 characters of folder plus the 24 of
    // "battery_charging_4x7.bin", 60 bytes with the terminator. A much longer name would be cut by
    // snprintf and then not be found.
    char path[96];
    snprintf(path, sizeof path, STATUS_BAR_IMAGES "%s", file);
    lv_fs_file_t f;
    lv_image_dsc_t* image = nullptr;
    if(lv_fs_open(&f, path, LV_FS_MODE_RD) == LV_FS_RES_OK) {
        image = icon_read(&f);
        lv_fs_close(&f);
    }
    if(!image) tavo_log_print_format(TavoLogLevelWarn, TAG, "Icon %s cannot be read", path);
    return image;
}

// Looks the name up in the table and reads the file on the first request only. The result, null
// included, is final until restart. A name that is not in the table is a programming error and
// stops the system, so a new icon needs an entry there first.
const lv_image_dsc_t* icon(const char* file) {
    for(Icon& i : icons) {
        if(strcmp(i.file, file) != 0) continue;
        if(!i.tried) {
            i.image = icon_load(file);
            i.tried = true;
        }
        return i.image;
    }
    tavo_crash("StatusBar: unknown icon");
}

lv_obj_t* centred_image(lv_obj_t* parent, const char* file) {
    lv_obj_t* image = lv_image_create(parent);
    lv_image_set_src(image, icon(file));
    lv_obj_center(image);
    return image;
}

void ble_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<BleStatusIndicator*>(obj)->ble_image = centred_image(obj, "ble_6x8.bin");
}

void wifi_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<WifiStatusIndicator*>(obj)->wifi_image = centred_image(obj, "wifi_8x8.bin");
}

void audio_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    AudioStatusIndicator* indicator = reinterpret_cast<AudioStatusIndicator*>(obj);
    indicator->sound_on_image = centred_image(obj, "sound_on_8x8.bin");
    indicator->sound_off_image = centred_image(obj, "sound_off_8x8.bin");
    // Both sound images sit centred on the same spot, so exactly one may be visible. Until the
    // first volume is set, that is the sound-on one.
    lv_obj_add_flag(indicator->sound_off_image, LV_OBJ_FLAG_HIDDEN);
}

void usb_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<UsbStatusIndicator*>(obj)->usb_image = centred_image(obj, "usb_8x12.bin");
}

// Builds two rows: the battery picture, with the charge bar laid over it, and the number below.
void battery_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    BatteryStatusIndicator* indicator = reinterpret_cast<BatteryStatusIndicator*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    indicator->battery_image = lv_image_create(obj);
    lv_image_set_src(indicator->battery_image, icon("battery_8x18.bin"));

    lv_obj_t* bar = lv_bar_create(indicator->battery_image);
    indicator->charge_level_bar = bar;
    lv_obj_set_size(bar, LV_PCT(100), LV_PCT(100));
    lv_bar_set_range(bar, 0, 100);
    lv_obj_set_style_bg_opa(bar, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0xFFFFFF), LV_PART_INDICATOR);
    // The padding keeps the fill inside the battery's outline. With an icon of 8 by 18, as its
    // file name says, 4 by 13 pixels are left for the fill, and LVGL fills a bar that is taller
    // than wide from the bottom up.
    lv_obj_set_style_pad_top(bar, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_left(bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(bar, 2, LV_PART_MAIN);
    // The parents matter. The charging mark is a child of the bar, so hiding the bar in the error
    // state hides it too; the error mark hangs on the battery picture and stays visible then.
    indicator->is_charging_state_image = centred_image(bar, "battery_charging_4x7.bin");
    indicator->is_error_state_image =
        centred_image(indicator->battery_image, "battery_error_2x9.bin");

    lv_obj_t* label = lv_label_create(obj);
    indicator->charge_level_label = label;
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(label), LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    lv_obj_set_style_margin_top(label, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_left(label, 1, LV_PART_MAIN);
}

// The size must be that of the whole indicator struct, not of Widget, because the constructors
// write the pointers that lie behind the base.
constexpr lv_obj_class_t indicator_class(const char* name, void (*constructor)(const lv_obj_class_t*, lv_obj_t*),
                                         uint32_t size) {
    return module_class(name, size, LV_PCT(100), LV_SIZE_CONTENT, constructor);
}

const lv_obj_class_t ble_class =
    indicator_class("widget-ble-state-indicator", ble_constructor, sizeof(BleStatusIndicator));
const lv_obj_class_t wifi_class =
    indicator_class("widget-wifi-state-indicator", wifi_constructor, sizeof(WifiStatusIndicator));
const lv_obj_class_t audio_class =
    indicator_class("widget-audio-state-indicator", audio_constructor, sizeof(AudioStatusIndicator));
const lv_obj_class_t usb_class =
    indicator_class("widget-usb-state-indicator", usb_constructor, sizeof(UsbStatusIndicator));
const lv_obj_class_t battery_class =
    indicator_class("widget-battery-state-indicator", battery_constructor, sizeof(BatteryStatusIndicator));

void set_hidden(lv_obj_t* obj, bool hidden) {
    if(hidden)
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    else
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

}  // namespace

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
    return module_create<BleStatusIndicator>(&ble_class, parent);
}

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
    return module_create<WifiStatusIndicator>(&wifi_class, parent);
}

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
    return module_create<AudioStatusIndicator>(&audio_class, parent);
}

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
    return module_create<UsbStatusIndicator>(&usb_class, parent);
}

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
    return module_create<BatteryStatusIndicator>(&battery_class, parent);
}

// The two flags are set to opposite values, so one icon is shown at any time. A volume of exactly
// 0 counts as off.
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume) {
    tavo_check(indicator);
    const bool on = volume > 0;
    set_hidden(indicator->sound_on_image, !on);
    set_hidden(indicator->sound_off_image, on);
}

// Hides the whole widget rather than the image inside it: LVGL's layouts skip hidden objects, so
// the column closes up instead of keeping a gap.
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected) {
    set_hidden(module_obj(indicator), !connected);
}

// The clamped value goes to both bar and label so that they agree: 130 shows as 100 in each. The
// change is immediate, without an animation.
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge) {
    tavo_check(indicator);
    const unsigned shown = charge > 100 ? 100 : charge;
    lv_bar_set_value(indicator->charge_level_bar, int32_t(shown), LV_ANIM_OFF);
    lv_label_set_text_fmt(indicator->charge_level_label, "%u", shown);
}

// May be called in the error state as well: the flag is kept, and the mark shows once the bar
// returns.
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging) {
    tavo_check(indicator);
    set_hidden(indicator->is_charging_state_image, !charging);
}

void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error) {
    tavo_check(indicator);
    set_hidden(indicator->charge_level_bar, error);
    set_hidden(indicator->is_error_state_image, !error);
}

// The pointer refers to the inside of the indicator and lives only as long as it does.
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator) {
    tavo_check(indicator);
    return &indicator->base;
}
