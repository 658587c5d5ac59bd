// widget-gallery OUTPUT_DIR: boots the gui service on the board's panel models with the card
// seed's files and writes, for each page, the back OLED and the front matrix as the panels show
// them (<page>_back.png, <page>_front.png): labels, a flex row of images with the placeholder,
// the canvas, an .anim and a Lottie frame, the menus and navigation bar, the variable items,
// the submenu, the title card, the status column in its states, and the timer's widgets.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>

#include "audio.h"
#include "canvas.h"
#include "flex_layout.h"
#include "front_display.h"
#include "gallery_panels.hpp"
#include "gui_fixture.hpp"
#include "image.h"
#include "label.h"
#include "lottie.h"
#include "lottie_animation.h"
#include "menu.h"
#include "snap_image.h"
#include "var_item_list.h"
#include "overview_label.h"
#include "pause_overlay.h"
#include "progress_view.h"
#include "status_bar.h"
#include "timer_card.h"
#include "timer_label.h"
#include "storage_fixture.hpp"
#include "tavo_hal_sai.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

// Renders a fixed list of widget pages on simulated panels and saves each one as pictures. main
// sets this pointer inside the rig's callback, before the first page, and the other functions
// reach the gui through it. For each page write_page empties the Main layer, runs a builder that
// puts widgets under root(), lets the gui settle, looks for overlaps and then writes the panels.
// Builders free nothing, since the next page's clear_main deletes their widgets. Pages share the
// state of the running services, so their order matters.
Gui* gui;

Widget* root(GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
}

// Deletes the children of each display's Main root and keeps the root itself. The caller holds the
// gui lock.
void clear_main() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) lv_obj_clean(&root(GuiDisplayId(d))->base);
}

void page_labels() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        Label* left = label_alloc(root(GuiDisplayId(d)));
        label_set_text(left, "Label");
        Label* centred = label_alloc(root(GuiDisplayId(d)));
        label_set_text_fmt(centred, "%u%%", 42u);
        widget_set_align(label_get_base(centred), AlignCenter);
        Label* wrapped = label_alloc(root(GuiDisplayId(d)));
        // A fixed width makes the text wrap: 60 on the back, 28 on the front, narrow enough to
        // stay clear of the centred label.
        widget_set_width(label_get_base(wrapped), d == GuiDisplayIdBack ? 60 : 28);
        label_set_text(wrapped, "wrapped right aligned");
        label_set_text_align(wrapped, TextAlignRight);
        label_set_line_spacing(wrapped, 1);
        widget_set_align(label_get_base(wrapped), AlignRightMid);
    }
}

void page_images() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        // The row is a single child of the root, so page_overlaps looks at its outline and not at
        // the images inside it.
        FlexLayout* row = flex_layout_alloc(root(GuiDisplayId(d)), FlexLayoutTypeRow);
        flex_layout_set_spacing(row, 3);
        flex_layout_set_align(row, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
        for(const char* name : {"ble_6x8", "wifi_8x8", "sound_on_8x8", "usb_8x12", "battery_8x18"}) {
            Image* image = image_alloc(flex_layout_get_base(row));
            image_set_source(image, (std::string("/ext/apps_assets/status_bar/images/") + name + ".bin").c_str());
        }
        image_set_source(image_alloc(flex_layout_get_base(row)), "/ext/missing.bin");  // the placeholder
    }
}

void page_canvas() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        // Everything drawn below ends before x = 66, so it fits the 72 columns of the front as
        // well as the 140 of the back.
        Canvas* canvas = canvas_alloc(root(GuiDisplayId(d)), d == GuiDisplayIdBack ? 140 : 72, 16);
        canvas_set_fill_color(canvas, Color{0x20, 0x20, 0x20});
        canvas_fill(canvas);
        canvas_set_line_color(canvas, Color{0x00, 0x80, 0xFF});
        // This line is drawn outside a begin and end pair and the rectangles inside one, so the
        // page covers both ways of drawing.
        canvas_draw_line(canvas, 0, 15, 30, 0);
        canvas_draw_begin(canvas);
        canvas_set_fill_color(canvas, Color{0x00, 0xFF, 0x00});
        canvas_set_line_color(canvas, Color{0xFF, 0xFF, 0xFF});
        // Starts at x = 34, clear of the line that ends at x = 30.
        canvas_draw_rect(canvas, 34, 2, 12, 12, true);
        canvas_set_line_width(canvas, 2);
        canvas_draw_rect(canvas, 50, 2, 16, 12, false);
        canvas_draw_end(canvas);
    }
}

void page_animations() {
    AnimImage* anim = anim_image_alloc(root(GuiDisplayIdFront));
    anim_image_set_source(anim, "/ext/animations/test.anim");
    // Both bounds of the range are 20, which holds the animation at one place for the picture.
    anim_image_set_range(anim, 20, 20, false, false);
    LottieAnimation* lottie = lottie_animation_alloc(root(GuiDisplayIdBack));
    lottie_animation_set_source(lottie, "/ext/apps_assets/lottie_player/wave.json");
    LottieAnimation* bounce = lottie_animation_alloc(root(GuiDisplayIdBack));
    // Moves the second animation into the corner: left at the default place it would lie over the
    // first, and page_overlaps would fail the page.
    widget_set_align(lottie_animation_get_base(bounce), AlignBottomLeft);
    lottie_animation_set_source(bounce, "/ext/animations/bounce.json");
}

void page_lists() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        FlexLayout* column = flex_layout_alloc(root(GuiDisplayId(d)), FlexLayoutTypeColumn);
        NavBar* bar = nav_bar_alloc(flex_layout_get_base(column));
        nav_bar_set_header_text(bar, "MENU");
        nav_bar_push_location(bar, "Settings");
        nav_bar_push_location(bar, "Sound");
        Menu* menu = menu_alloc(flex_layout_get_base(column));
        // The menu is the only child given a grow factor, so it takes the height that the
        // navigation bar leaves in the column.
        flex_layout_set_child_widget_grow(column, reinterpret_cast<Widget*>(menu), 1);
        menu_add_item(menu, "Sound", "75%", "/ext/apps_assets/status_bar/images/sound_on_8x8.bin", 0, nullptr, nullptr);
        menu_add_item(menu, "Debug", nullptr, "/ext/apps_assets/status_bar/images/ble_6x8.bin", 1, nullptr, nullptr);
    }
}

void page_var_items() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        VarItemList* list = var_item_list_alloc(root(GuiDisplayId(d)));
        var_item_list_add_spinbox(list, "Cycles", "x", 1, 9, 1, nullptr, nullptr);
        VarItem* time = var_item_list_add_timebox(list, "Work", 5, 120, 5, nullptr, nullptr);
        var_item_set_value(time, 90);
        const char* const modes[] = {"Manual", "Auto"};
        VarItem* mode = var_item_list_add_selector(list, "Mode", nullptr, modes, 2, nullptr, nullptr);
        // Index 1 is "Auto", the last of the two modes, so the item stands at its maximum when
        // VarItemFlagMaxIsInf is set on it.
        var_item_set_value(mode, 1);
        var_item_set_flags(mode, VarItemFlagMaxIsInf);
        var_item_list_add_switch(list, "Sound", nullptr, nullptr);
    }
}

void page_submenu() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        Submenu* submenu = submenu_alloc(root(GuiDisplayId(d)));
        submenu_add_item(submenu, "One", 0, nullptr, nullptr);
        submenu_add_item(submenu, "Two", 1, nullptr, nullptr);
    }
}

void page_cards() {
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        AppTitleCard* card = app_title_card_alloc(root(GuiDisplayId(d)));
        app_title_card_set_image(card, "/ext/apps_assets/status_bar/images/wifi_8x8.bin");
        app_title_card_set_text(card, "TITLE");
    }
}

void page_timer() {
    timer_label_set_time(timer_label_alloc(root(GuiDisplayIdFront)), 3725);
    timer_card_set_time(timer_card_alloc(root(GuiDisplayIdBack)), 3725);
}

// Differs from page_timer in its smaller time and in the back card, whose header is turned off.
void page_timer_short() {
    timer_label_set_time(timer_label_alloc(root(GuiDisplayIdFront)), 1499);
    TimerCard* card = timer_card_alloc(root(GuiDisplayIdBack));
    timer_card_set_time(card, 1499);
    timer_card_show_header(card, false);
}

// Builds on the front only; the back's Main layer stays empty, as write_page has just cleared it.
void page_timer_progress() {
    progress_view_set_progress(progress_view_alloc(root(GuiDisplayIdFront)), 1, 3);
}

void page_timer_progress_done() {
    progress_view_set_progress(progress_view_alloc(root(GuiDisplayIdFront)), 3, 3);
}

void page_timer_overview() {
    overview_label_set_intervals(overview_label_alloc(root(GuiDisplayIdFront)), 25, 90);
}

void page_timer_paused() {
    pause_overlay_show(pause_overlay_alloc(root(GuiDisplayIdFront)), true);
}

// Adds no widgets, so the pictures show what the services draw over an empty Main layer.
void page_status_plain() {}

// Changes the volume and the charger, not the widgets, and nothing sets them back. A page written
// after this one would show the muted and plugged state too.
void page_status_muted_plugged() {
    audio_set_volume(static_cast<Audio*>(tavo_record_open(RECORD_AUDIO)), 0);
    // Starts from the current scenario and changes vbus alone, so the other charger values stay as
    // they were.
    sim::board::ChargerScenario plugged = sim::board::charger_scenario();
    plugged.vbus = true;
    sim::board::charger_set_scenario(plugged);
}

// A page shows each widget on its own: no two on a display's Main layer cover the same pixel.
bool page_overlaps(const char* name) {
    bool overlaps = false;
    gui_lock(gui);
    for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        lv_obj_t* layer = &root(GuiDisplayId(d))->base;
        // LVGL computes positions lazily; without this call the coordinates read below could date
        // from before the last change.
        lv_obj_update_layout(layer);
        const uint32_t count = lv_obj_get_child_count(layer);
        for(uint32_t i = 0; i < count; i++) {
            // Starting at i + 1 tests each pair once: three widgets give (0,1), (0,2) and (1,2).
            for(uint32_t j = i + 1; j < count; j++) {
                lv_area_t a, b, common;
                lv_obj_get_coords(lv_obj_get_child(layer, int32_t(i)), &a);
                lv_obj_get_coords(lv_obj_get_child(layer, int32_t(j)), &b);
                // LVGL areas include both their end pixels, so columns 0 to 9 and 10 to 19 only
                // touch, while 0 to 10 and 10 to 19 share column 10 and count as an overlap.
                if(!lv_area_intersect(&common, &a, &b)) continue;
                fprintf(stderr, "widget-gallery: page %s: widgets %u and %u overlap on the %s display at (%ld, %ld)\n",
                        name, unsigned(i), unsigned(j), d == GuiDisplayIdFront ? "front" : "back", long(common.x1),
                        long(common.y1));
                // The loop goes on after a hit, so one run reports every overlapping pair of the
                // page.
                overlaps = true;
            }
        }
    }
    gui_unlock(gui);
    return overlaps;
}

// Returns false when widgets overlap or the pictures could not be written.
bool write_page(const std::string& dir, const char* name, void (*build)()) {
    gui_lock(gui);
    clear_main();
    gui_unlock(gui);
    // Requests to other services (audio, power) are made outside the gui lock.
    if(build == page_status_muted_plugged) {
        build();
    } else {
        gui_lock(gui);
        build();
        gui_unlock(gui);
    }
    // Called with the gui lock released, so that the gui and the services can work on the new
    // page.
    gallery::settle(gui, 3000);  // power events reach the status bar
    // The overlap test comes first, so a page that fails it gets no pictures.
    return !page_overlaps(name) && gallery::write_panels("widget-gallery", dir + "/" + name);
}

// The card seed's files, by card path.
guitest::Files seed_files() {
    guitest::Files files;
    for(const auto& entry : std::filesystem::recursive_directory_iterator(CARD_SEED)) {
        // Folders get no entry of their own; they show only in the paths of their files.
        if(!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The path relative to CARD_SEED with a slash in front is the card path:
        // CARD_SEED/ext/a.bin becomes /ext/a.bin.
        files.emplace_back("/" + std::filesystem::relative(entry.path(), CARD_SEED).string(),
                           std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return files;
}

void start(const char* name, const char* appid, int32_t (*entry)(void*)) {
    // The entry pointer is captured by value, because the thread may run it after start has
    // returned.
    storagetest::start_thread(name, appid, [entry] { entry(nullptr); });
}

}  // namespace

int main(int argc, char** argv) {
    if(argc != 2) {
        fprintf(stderr, "usage: widget-gallery OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The result is not looked at, so a folder that already exists is fine. Parent folders are not
    // created.
    mkdir(dir.c_str(), 0755);
    bool ok = true;
    guitest::run(
        [&](guitest::Rig& rig) {
            // Has to come before the first write_page, as root() and the locks use this pointer.
            gui = rig.gui;
            tavo_hal_sai_init();
            start("AudioSrv", "audio", audio_srv);
            start("LottieSrv", "lottie", lottie_srv);
            start("StatusBarSrv", "status_bar", status_bar_srv);
            tavo_record_open(RECORD_STATUS_BAR);
            front_display_set_brightness(static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY)), 100);
            // The chain stops at the first page that fails: later pages are not written and the
            // exit status is 1. The muted and plugged page stands last because its changes to the
            // services stay in force.
            ok = write_page(dir, "labels", page_labels) && write_page(dir, "images", page_images) &&
                 write_page(dir, "canvas", page_canvas) && write_page(dir, "animations", page_animations) &&
                 write_page(dir, "lists", page_lists) && write_page(dir, "var_items", page_var_items) &&
                 write_page(dir, "submenu", page_submenu) &&
                 write_page(dir, "cards", page_cards) && write_page(dir, "timer", page_timer) &&
                 write_page(dir, "timer_short", page_timer_short) &&
                 write_page(dir, "timer_progress", page_timer_progress) &&
                 write_page(dir, "timer_progress_done", page_timer_progress_done) &&
                 write_page(dir, "timer_overview", page_timer_overview) &&
                 write_page(dir, "timer_paused", page_timer_paused) &&
                 write_page(dir, "status_bar", page_status_plain) &&
                 write_page(dir, "status_bar_muted_plugged", page_status_muted_plugged);
        },
        seed_files());
    // _exit does not flush the stdio buffers, so this has to be done by hand first.
    fflush(stdout);
    _exit(ok ? 0 : 1);  // the scheduler's threads never end
}
