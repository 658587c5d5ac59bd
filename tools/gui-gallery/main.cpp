// gui-gallery OUTPUT_DIR: boots the gui service on the board's panel models and writes, for each
// page, the back OLED and the front matrix as the panels show them (<page>_back.png,
// <page>_front.png): the two themes' text roles and a focused row, one box per layer on each
// display, and a tree of nested widgets with padding and alignment.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>

#include "front_display.h"
#include "gui_fixture.hpp"
#include "gui_i.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "widget.h"

namespace {

Gui* gui;

Widget* root(GuiLayerId layer, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, layer), display);
}

void clear_layers() {
    for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
        for(uint32_t d = 0; d < GuiDisplayIdMax; d++) lv_obj_clean(&root(GuiLayerId(l), GuiDisplayId(d))->base);
    }
}

Widget* box(Widget* parent, int32_t x, int32_t y, int32_t w, int32_t h, Color color, float opacity = 1.0f) {
    Widget* widget = widget_alloc(parent);
    widget_set_pos(widget, x, y);
    widget_set_width(widget, w);
    widget_set_height(widget, h);
    widget_set_background_color(widget, color, opacity);
    return widget;
}

lv_obj_t* text(Widget* parent, const char* s, const lv_font_t* font, int32_t x, int32_t y) {
    lv_obj_t* label = lv_label_create(&parent->base);
    lv_label_set_text(label, s);
    if(font) lv_obj_set_style_text_font(label, font, 0);
    lv_obj_set_pos(label, x, y);
    return label;
}

// A row of the back theme's menus: plain, then focused (drawn inverted).
const lv_obj_class_t menu_item_class = {&lv_obj_class, nullptr, nullptr, nullptr, nullptr, "menu-item", LV_PCT(100),
                                        LV_SIZE_CONTENT, LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE,
                                        sizeof(lv_obj_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE};

lv_obj_t* menu_row(Widget* parent, const char* s, int32_t y, bool focused) {
    lv_obj_t* row = lv_obj_class_create_obj(&menu_item_class, &parent->base);
    lv_obj_class_init_obj(row);
    lv_obj_set_y(row, y);
    lv_label_create(row);
    lv_label_set_text(lv_obj_get_child(row, 0), s);
    if(focused) lv_obj_add_state(row, LV_STATE_FOCUSED);
    return row;
}

void page_themes() {
    Widget* back = root(GuiLayerIdMain, GuiDisplayIdBack);
    lv_obj_t* screen = lv_obj_get_screen(&back->base);
    text(back, "small tiny5_8", lv_theme_get_font_small(screen), 2, 1);
    text(back, "normal cubic_12", nullptr, 2, 9);
    menu_row(back, "Brightness", 26, false);
    menu_row(back, "Volume", 46, true);
    // The System layer has no theme style of its own: its text is coloured here.
    lv_obj_t* column = text(root(GuiLayerIdSystem, GuiDisplayIdBack), "12", lv_theme_get_font_small(screen), 149, 2);
    lv_obj_set_style_text_color(column, lv_color_white(), 0);

    // The front's Main root is the screen itself: a widget over it gives the text its grey.
    Widget* front = widget_alloc(root(GuiLayerIdMain, GuiDisplayIdFront));
    lv_obj_t* fscreen = lv_obj_get_screen(&front->base);
    text(front, "tiny5_8", nullptr, 1, 0);
    text(front, "12:34", lv_theme_get_font_large(fscreen), 1, 8);
    text(front, "tiny_6", lv_theme_get_font_small(fscreen), 36, 9);
}

void page_layers() {
    const Color colors[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
    const uint8_t greys[] = {0xFF, 0xB0, 0x70, 0x40};
    for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
        // Each lower layer's box reaches further, so the overlaps show the stacking.
        const int32_t i = int32_t(l);
        box(root(GuiLayerId(l), GuiDisplayIdFront), 4 + 10 * i, 2 + i, 24, 10, colors[l]);
        const uint8_t g = greys[l];
        box(root(GuiLayerId(l), GuiDisplayIdBack), 10 + 24 * i, 8 + 6 * i, 56, 40, Color{g, g, g});
    }
    // The Main layer's full width on the back ends where the status column starts.
    box(root(GuiLayerIdMain, GuiDisplayIdBack), 0, 74, LV_PCT(100), 6, Color{0x90, 0x90, 0x90});
}

void page_widget_tree() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        Widget* outer = widget_alloc(root(GuiLayerIdMain, GuiDisplayId(d)));
        widget_set_background_color(outer, Color{0x30, 0x30, 0x30}, 1.0f);
        widget_set_padding(outer, 2, 2, 2, 2);
        Widget* inner = widget_alloc(outer);
        widget_set_width(inner, LV_PCT(50));
        widget_set_background_color(inner, Color{0xFF, 0x80, 0x00}, 0.6f);
        Widget* corner = box(inner, 0, 0, 8, 4, Color{0x00, 0xFF, 0xFF});
        widget_set_align(corner, AlignBottomRight);
        Widget* centre = widget_alloc(outer);
        widget_set_width(centre, LV_SIZE_CONTENT);
        widget_set_height(centre, LV_SIZE_CONTENT);
        widget_set_align(centre, AlignRightMid);
        lv_label_set_text(lv_label_create(&centre->base), d == GuiDisplayIdBack ? "tree" : "ok");
    }
}

bool lit(const uint8_t* frame, size_t size) {
    for(size_t i = 0; i < size; i++) {
        if(frame[i]) return true;
    }
    return false;
}

// Lets the gui refresh and the panels take the frames (the matrix lights its rows only after its
// start-up frames).
void settle() {
    for(int i = 0; i < 200; i++) {
        tavo_delay_ms(20);
        gui_lock(gui);
        bool drawn = lit(gui_display_get_frame_buffer(gui, GuiDisplayIdBack), 160 * 80);
        gui_unlock(gui);
        if(drawn && sim::board::front_matrix().rows_on && i > 5) break;
    }
    tavo_delay_ms(100);
}

bool write_page(const std::string& dir, const char* name, void (*build)()) {
    gui_lock(gui);
    clear_layers();
    build();
    gui_unlock(gui);
    settle();
    std::string error;
    const std::string base = dir + "/" + name;
    if(!sim::board::oled_write_png(base + "_back.png", &error) ||
       !sim::board::front_write_png(base + "_front.png", &error)) {
        fprintf(stderr, "gui-gallery: %s\n", error.c_str());
        return false;
    }
    printf("%s_back.png %s_front.png\n", base.c_str(), base.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 2) {
        fprintf(stderr, "usage: gui-gallery OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    bool ok = true;
    guitest::run([&](guitest::Rig& rig) {
        gui = rig.gui;
        front_display_set_brightness(static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY)), 100);
        ok = write_page(dir, "themes", page_themes) && write_page(dir, "layers", page_layers) &&
             write_page(dir, "widget_tree", page_widget_tree);
    });
    fflush(stdout);
    _exit(ok ? 0 : 1);  // the scheduler's threads never end
}
