// display: brightness of either display, and an image shown on it.
#include <stdio.h>
#include <string.h>

#include "back_display.h"
#include "cli.h"
#include "cli_k31_i.h"
#include "front_display.h"
#include "gui.h"
#include "image.h"
#include "storage.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

// Lies outside 0..100, so no clamped number can be mistaken for it, and still fits the uint8_t
// that carries both.
constexpr uint8_t display_brightness_auto = 255;
constexpr int display_brightness_max = 100;
// The longest pause between two looks at the pipe, and so roughly the delay before a stop is
// noticed.
constexpr uint32_t display_show_poll_ms = 50;
// The command returns once the new brightness is on the card, as the HTTP route does.
constexpr uint32_t display_save_wait_ms = 5000;

void display_usage(void) {
    printf("Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\n");
    printf("Actions:\r\n");
    printf("\tshow <path_file> - show image from path_file\r\n");
    printf("\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n");
}

// "auto", or an integer taken within 0..100; false for anything else.
bool display_parse_brightness(TavoString* args, uint8_t* brightness) {
    const char* word = tavo_string_get_cstr(args);
    // The length test keeps longer words out: "automatic" also starts with "auto", but goes on to
    // the integer reader instead.
    if(args_get_first_word_length(args) == 4 && strncmp(word, "auto", 4) == 0) {
        *brightness = display_brightness_auto;
        return true;
    }
    int value = 0;
    if(!args_read_int_and_trim(args, &value)) return false;
    // Out-of-range numbers are clamped, not refused: -5 becomes 0 and 250 becomes 100. A typed 255
    // therefore gives 100 and not the automatic mode. The clamping must come before the cast,
    // which would otherwise wrap the value.
    if(value < 0) value = 0;
    if(value > display_brightness_max) value = display_brightness_max;
    *brightness = static_cast<uint8_t>(value);
    return true;
}

void display_brightness(bool front, TavoString* args) {
    uint8_t brightness = 0;
    if(!display_parse_brightness(args, &brightness)) {
        printf("Error! Unable to parse '%s' as brightness value \r\n", tavo_string_get_cstr(args));
        return;
    }
    SettingSaveResult saved = SettingSaveDone;
    if(front) {
        FrontDisplaySrv* display = static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY));
        // The ticket ties the wait below to this very change; the record stays open until the wait
        // is over.
        const uint32_t ticket = front_display_set_brightness(display, brightness);
        saved = front_display_wait_brightness_saved(display, ticket, display_save_wait_ms);
        tavo_record_close(RECORD_FRONT_DISPLAY);
    } else {
        BackDisplaySrv* display = static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY));
        const uint32_t ticket = back_display_set_brightness(display, brightness);
        saved = back_display_wait_brightness_saved(display, ticket, display_save_wait_ms);
        tavo_record_close(RECORD_BACK_DISPLAY);
    }
    // Success prints nothing. After a failed or late save the brightness already set is not taken
    // back here.
    if(saved != SettingSaveDone) printf("Error! The brightness is not saved\r\n");
}

// The image stays on the display's System layer until the command is stopped.
void display_show(PipeSide* pipe, bool front, TavoString* args) {
    // All that is left of the arguments is the path, so it may contain spaces. The pointer borrows
    // the string's buffer, so args must not change while path is in use.
    const char* path = tavo_string_get_cstr(args);
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    // Checked before the GUI is touched, so a missing file gets its own message and no image is
    // created for it.
    const bool exists = storage_file_exists(storage, path);
    tavo_record_close(RECORD_STORAGE);
    if(!exists) {
        printf("Error! File not found '%s'\r\n", path);
        return;
    }
    Gui* gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    // The widget tree is changed only under the GUI lock. The lock is released before the wait
    // below, since holding it there would block the GUI for as long as the image is shown.
    gui_lock(gui);
    GuiLayer* system = gui_get_layer(gui, GuiLayerIdSystem);
    Image* image = image_alloc(gui_layer_get_root_widget(system, front ? GuiDisplayIdFront : GuiDisplayIdBack));
    const bool shown = image_set_source(image, path);
    gui_unlock(gui);
    if(shown) {
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) tavo_delay_ms(display_show_poll_ms);
    } else {
        printf("Error! Unable to set '%s' as image source\r\n", path);
    }
    // Reached after a stop and after a refused source alike, so the image allocated above is freed
    // in both cases.
    gui_lock(gui);
    image_free(image);
    gui_unlock(gui);
    tavo_record_close(RECORD_GUI);
}

} // namespace

void cli_k31_display(PipeSide* pipe, TavoString* args, void*) {
    TavoString* target = tavo_string_alloc();
    TavoString* action = tavo_string_alloc();
    // Each read takes one word off args, leaving only the action's own arguments for the handlers.
    // A missing word makes front and back both false, so `display front` alone ends in the usage
    // text.
    const bool parsed = args_read_string_and_trim(args, target) && args_read_string_and_trim(args, action);
    const bool front = parsed && tavo_string_equal_str(target, "front");
    const bool back = parsed && tavo_string_equal_str(target, "back");
    if(!(front || back)) {
        display_usage();
    } else if(tavo_string_equal_str(action, "brightness")) {
        // Passing front is enough: the first test has already established that the target is one
        // of the two.
        display_brightness(front, args);
    } else if(tavo_string_equal_str(action, "show")) {
        display_show(pipe, front, args);
    } else {
        display_usage();
    }
    tavo_string_free(action);
    tavo_string_free(target);
}
