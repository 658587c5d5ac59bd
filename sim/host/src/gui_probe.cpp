// `gui labels`: what every shown label of the firmware's displays holds and where, read from the
// widget tree between two steps of the firmware. For tests that check that no text runs past
// its panel unread; the firmware knows nothing of it.
#include "gui_probe.hpp"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "lv_os_tavo.h"
#include "lvgl.h"
#include "src/lv_private.h"
#include "sim/host/control.hpp"
#include "tavo_mutex.h"

namespace sim::host {
namespace {

std::string hex(const char* text) {
    std::string out;
    char byte[3];
    for (const char* c = text; *c; c++) {
        snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(*c));
        out += byte;
    }
    return out;
}

std::string area(const lv_area_t& a) {
    return std::to_string(a.x1) + "," + std::to_string(a.y1) + "," + std::to_string(a.x2) + "," + std::to_string(a.y2);
}

lv_point_t text_size(const lv_obj_t* obj, const char* text, int32_t max_width) {
    lv_point_t size;
    const bool recolor = reinterpret_cast<const lv_label_t*>(obj)->recolor;
    lv_text_get_size(&size, text, lv_obj_get_style_text_font(obj, LV_PART_MAIN),
                     lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN),
                     lv_obj_get_style_text_line_space(obj, LV_PART_MAIN), max_width,
                     recolor ? LV_TEXT_FLAG_RECOLOR : LV_TEXT_FLAG_NONE);
    return size;
}

// One label: display, class, its box, the part of it the panel shows, its content box, the
// text's size on one line per line and wrapped to the content width, long mode, whether a
// scroll runs, text alignment, whether its parent is focused, and the text in hex.
std::string describe(const char* panel, lv_obj_t* obj, const lv_area_t& visible) {
    const char* text = lv_label_get_text(obj);
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    const lv_point_t natural = text_size(obj, text, LV_COORD_MAX);
    const lv_point_t wrapped = text_size(obj, text, lv_area_get_width(&content));
    lv_obj_t* parent = lv_obj_get_parent(obj);
    const char* name = lv_obj_get_class(obj)->name;
    return std::string(panel) + ":" + (name ? name : "-") + ":" + area(obj->coords) + ":" + area(visible) + ":" +
           area(content) + ":" + std::to_string(natural.x) + "," + std::to_string(natural.y) + ":" +
           std::to_string(wrapped.x) + "," + std::to_string(wrapped.y) + ":" +
           std::to_string(lv_label_get_long_mode(obj)) + ":" + (lv_anim_get(obj, nullptr) ? "1" : "0") + ":" +
           std::to_string(lv_obj_get_style_text_align(obj, LV_PART_MAIN)) + ":" +
           (parent && lv_obj_has_state(parent, LV_STATE_FOCUSED) ? "1" : "0") + ":" + hex(text);
}

void walk(const char* panel, lv_obj_t* obj, const lv_area_t& clip, std::string* out) {
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    lv_area_t visible;
    if (!lv_area_intersect(&visible, &clip, &obj->coords)) return;
    if (lv_obj_check_type(obj, &lv_label_class) && lv_label_get_text(obj)[0] != '\0' &&
        lv_obj_get_style_text_opa(obj, LV_PART_MAIN) > LV_OPA_MIN) {
        *out += " " + describe(panel, obj, visible);
    }
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) walk(panel, lv_obj_get_child(obj, int32_t(i)), visible, out);
}

void labels_command(const ControlCall& call) {
    if (call.args().size() != 1 || call.args()[0] != "labels") return control_usage_error(call, "gui");
    // The tree is whole only while no thread is inside LVGL.
    TavoMutex* lock = lv_global.lv_general_mutex.tavo_mutex;
    if (lock == nullptr) return call.error("the gui has not started");
    if (xSemaphoreGetMutexHolderFromISR(reinterpret_cast<SemaphoreHandle_t>(&lock->container)) != nullptr) {
        return call.reply("busy");
    }
    // Nor while a layout is pending: a label whose text changed since still has its old box.
    for (lv_display_t* display = lv_display_get_next(nullptr); display; display = lv_display_get_next(display)) {
        if (display->layout_dirty) return call.reply("busy");
    }
    std::string out = "ok";
    for (lv_display_t* display = lv_display_get_next(nullptr); display; display = lv_display_get_next(display)) {
        const int32_t width = lv_display_get_horizontal_resolution(display);
        const char* panel = width == 72 ? "front" : "back";
        const lv_area_t screen = {0, 0, width - 1, lv_display_get_vertical_resolution(display) - 1};
        for (lv_obj_t* root : {lv_display_get_layer_bottom(display), lv_display_get_screen_active(display),
                               lv_display_get_layer_top(display), lv_display_get_layer_sys(display)}) {
            if (root) walk(panel, root, screen, &out);
        }
    }
    call.reply(out);
}

}  // namespace

void gui_probe_register_commands() {
    control_register("gui", "labels", labels_command);
}

}  // namespace sim::host
