/* "Gui": owns LVGL for both displays, drives its timers, hands finished frames to the display
 * services, offers four layers per display and routes key events through them. All LVGL work
 * happens between gui_lock and gui_unlock. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "input.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

/* Also the order of input routing: System first. */
typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

/* True means consumed. Runs on the gui thread under the gui lock: it must not call gui_lock. */
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

int32_t gui_srv(void* context);

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
/* The parent of everything placed on this layer of that display. */
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
/* Newest first; the same callback function twice on one layer is fatal. */
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

/* Front: 72x16 B, G, R (3456 bytes); back: 160x80 8-bit grey (12800 bytes). Read under gui_lock. */
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);

#ifdef __cplusplus
}
#endif
