/*
 * Runs LVGL on a front and a back display and routes input events, all from one event loop. Events
 * arrive by pubsub, wait in a queue and are drained under the LVGL lock; each goes through the
 * layers in array order, widgets before callbacks, until one consumes it. A periodic tick lets
 * LVGL render into a full-frame buffer per display, and the flush hands that buffer to the
 * display's service. The GUI record is created only once displays, layers and input are set up,
 * and the loop starts after that.
 */
#include "gui_i.h"

#include <cstdlib>
#include <cstring>

#include "lv_fs_storage.h"
#include "lv_themes.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "widget.h"

#define TAG "Gui"

namespace {

constexpr uint32_t gui_input_queue_size = 16;
constexpr uint32_t gui_tick_ms = 8;
constexpr int32_t gui_front_width = 72;
constexpr int32_t gui_front_height = 16;
// The back display's right-hand column belongs to the status bar.
constexpr int32_t gui_status_column_width = 12;

struct GuiDisplaySpec {
    lv_color_format_t color_format;
    const char* record;
    lv_theme_t* (*theme_alloc)(lv_display_t* display);
};

// Indexed by GuiDisplayId, so the rows must keep that order. The front format has 3 bytes per
// pixel, giving the 72 x 16 x 3 = 3456 bytes that front_display_draw expects.
const GuiDisplaySpec gui_display_specs[GuiDisplayIdMax] = {
    {LV_COLOR_FORMAT_RGB888, RECORD_FRONT_DISPLAY, lv_theme_front_alloc},
    {LV_COLOR_FORMAT_L8, RECORD_BACK_DISPLAY, lv_theme_back_alloc},
};

void gui_flush(lv_display_t* display, const lv_area_t*, uint8_t* px_map) {
    GuiDisplay* gui_display = static_cast<GuiDisplay*>(lv_display_get_user_data(display));
    tavo_check(px_map == gui_display->draw_buffer);
    // The whole frame goes, whatever area was redrawn.
    if(gui_display->id == GuiDisplayIdFront) {
        front_display_draw(static_cast<FrontDisplaySrv*>(gui_display->driver), px_map);
    } else {
        back_display_draw(static_cast<BackDisplaySrv*>(gui_display->driver), px_map);
    }
    // The front service has copied the frame when its draw call returns, so LVGL may write to the
    // buffer again.
    lv_display_flush_ready(display);
}

void gui_log(lv_log_level_t level, const char* buf) {
    char line[256];
    strncpy(line, buf, sizeof(line) - 1);
    line[sizeof(line) - 1] = '\0';
    const size_t length = strlen(line);
    // LVGL ends its messages with a newline, which is dropped here. A message cut at 255
    // characters loses its last kept character instead, leaving 254.
    if(length > 0) line[length - 1] = '\0';
    TavoLogLevel tavo_level = TavoLogLevelDebug;
    if(level == LV_LOG_LEVEL_INFO) tavo_level = TavoLogLevelInfo;
    if(level == LV_LOG_LEVEL_WARN) tavo_level = TavoLogLevelWarn;
    if(level == LV_LOG_LEVEL_ERROR) tavo_level = TavoLogLevelError;
    tavo_log_print_format(tavo_level, TAG, "%s", line);
}

void gui_tick(void*) {
    lv_timer_periodic_handler();
}

// Every widget on this layer of both displays is offered the event, even after one consumed it.
bool gui_layer_route_widgets(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(lv_obj_t* root : layer->root_objs) consumed |= widget_input_children(root, event);
    return consumed;
}

// Every callback of the layer is called, newest first, even after one consumed the event. A
// callback may add or remove callbacks of this layer: one removed meanwhile is only marked, and
// freed once the walk is over; one added meanwhile sits before the walk's position.
bool gui_layer_route_callbacks(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    // Held across the callbacks, so another thread's add or remove waits for the walk to end; the
    // mutex is recursive so that a callback can make those calls itself.
    tavo_check(tavo_mutex_acquire(layer->input_mutex, TavoWaitForever) == TavoStatusOk);
    layer->routing = true;
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        if(!item->removed) consumed |= item->callback(event, item->context);
    }
    layer->routing = false;
    // Walks the links rather than the items: after an unlink the same link is looked at again, so
    // neighbouring removed items are both freed.
    for(GuiInputItem** at = &layer->input_list; *at;) {
        GuiInputItem* item = *at;
        if(item->removed) {
            *at = item->next;
            free(item);
        } else {
            at = &item->next;
        }
    }
    tavo_mutex_release(layer->input_mutex);
    return consumed;
}

void gui_route(Gui* gui, const InputEvent* event) {
    for(GuiLayer& layer : gui->layers) {
        if(gui_layer_route_widgets(&layer, event)) return;
        if(gui_layer_route_callbacks(&layer, event)) return;
    }
}

// Takes the LVGL lock before any layer's input mutex and keeps it for the whole batch, since
// widgets handle the events. The zero timeout ends the loop once the queue is empty.
void gui_input_queue_callback(void* object, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    tavo_check(object == gui->input_queue);
    lv_lock();
    InputEvent event;
    while(tavo_message_queue_get(gui->input_queue, &event, 0) == TavoStatusOk) gui_route(gui, &event);
    lv_unlock();
}

// Only queues the event, so that routing happens on the event loop. With 16 events waiting the
// call blocks until there is room; no event is dropped.
void gui_input_pubsub_callback(const void* message, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    tavo_check(tavo_message_queue_put(gui->input_queue, message, TavoWaitForever) == TavoStatusOk);
}

// The user data is set before the flush callback that depends on it, and the colour format before
// the buffers, because LVGL works out the row stride from the format. Direct mode needs a buffer
// for the whole frame; calloc makes it start zeroed.
void gui_display_build(Gui* gui, GuiDisplayId id, int32_t width, int32_t height) {
    const GuiDisplaySpec& spec = gui_display_specs[id];
    GuiDisplay* display = &gui->displays[id];
    const uint32_t size = static_cast<uint32_t>(width * height) * lv_color_format_get_size(spec.color_format);
    display->id = id;
    display->draw_buffer = static_cast<uint8_t*>(calloc(1, size));
    display->lv_display = lv_display_create(width, height);
    display->driver = tavo_record_open(spec.record);
    lv_display_set_user_data(display->lv_display, display);
    lv_display_set_flush_cb(display->lv_display, gui_flush);
    lv_display_set_color_format(display->lv_display, spec.color_format);
    lv_display_set_buffers(display->lv_display, display->draw_buffer, nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(display->lv_display, spec.theme_alloc(display->lv_display));
}

lv_obj_t* gui_layer_root(Gui* gui, GuiLayerId layer, GuiDisplayId id) {
    lv_display_t* display = gui->displays[id].lv_display;
    switch(layer) {
        case GuiLayerIdSystem: return lv_display_get_layer_sys(display);
        case GuiLayerIdTop: return lv_display_get_layer_top(display);
        case GuiLayerIdBottom: return lv_display_get_layer_bottom(display);
        default: break;
    }
    lv_obj_t* screen = lv_display_get_screen_active(display);
    if(id == GuiDisplayIdFront) return screen;
    // Creates a new container on each call, so it is meant to run once per display; on the back
    // display it leaves the rightmost 12 pixels free.
    lv_obj_t* main = lv_obj_create(screen);
    lv_obj_set_pos(main, 0, 0);
    lv_obj_set_size(main, lv_display_get_horizontal_resolution(display) - gui_status_column_width,
                    lv_display_get_vertical_resolution(display));
    return main;
}

void gui_layers_build(Gui* gui) {
    for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = &gui->layers[l];
        for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
            tavo_check(layer->root_objs[d] == nullptr);
            layer->root_objs[d] = gui_layer_root(gui, static_cast<GuiLayerId>(l), static_cast<GuiDisplayId>(d));
        }
        layer->input_list = nullptr;
        layer->input_mutex = tavo_mutex_alloc(TavoMutexTypeRecursive);
    }
}

// The tick and queue handlers are registered before LVGL is initialised, which works because they
// run only from the event loop, started after this returns. The displays must exist before the
// layers, which take their root objects from them.
Gui* gui_alloc() {
    Gui* gui = static_cast<Gui*>(calloc(1, sizeof(Gui)));
    gui->event_loop = tavo_event_loop_alloc();
    gui->input_queue = tavo_message_queue_alloc(gui_input_queue_size, sizeof(InputEvent));
    tavo_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, TavoEventLoopEventIn,
                                            gui_input_queue_callback, gui);
    tavo_event_loop_tick_set(gui->event_loop, gui_tick_ms, gui_tick, gui);

    lv_init();
    lv_storage_driver_init();
    lv_tick_set_cb(tavo_get_tick);
    lv_delay_set_cb(tavo_delay_ms);
    lv_log_register_print_cb(gui_log);

    gui_display_build(gui, GuiDisplayIdFront, gui_front_width, gui_front_height);
    gui_display_build(gui, GuiDisplayIdBack, back_display_get_width(), back_display_get_height());
    gui_layers_build(gui);

    gui->input_events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS));
    tavo_pubsub_subscribe(gui->input_events, gui_input_pubsub_callback, gui);
    tavo_record_create(RECORD_GUI, gui);
    return gui;
}

} // namespace

void gui_lock(Gui* gui) {
    tavo_check(gui);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    tavo_check(gui);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    tavo_check(gui && layer_id < GuiLayerIdMax);
    return &gui->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    tavo_check(layer && display_id < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}

// A callback is identified by its function alone: registering the same one with a second context
// crashes. One marked as removed does not count, so a callback may remove and re-add itself during
// the walk.
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    tavo_check(layer && callback);
    tavo_check(tavo_mutex_acquire(layer->input_mutex, TavoWaitForever) == TavoStatusOk);
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        if(item->callback == callback && !item->removed) tavo_crash("Gui: Callback already registered");
    }
    GuiInputItem* item = static_cast<GuiInputItem*>(malloc(sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    item->removed = false;
    item->next = layer->input_list;
    layer->input_list = item;
    tavo_mutex_release(layer->input_mutex);
}

// An unknown callback is ignored. When called from another thread it returns after any walk has
// ended, so the callback is no longer running on its context.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    tavo_check(layer && callback);
    tavo_check(tavo_mutex_acquire(layer->input_mutex, TavoWaitForever) == TavoStatusOk);
    for(GuiInputItem** at = &layer->input_list; *at; at = &(*at)->next) {
        GuiInputItem* item = *at;
        if(item->callback != callback || item->removed) continue;
        if(layer->routing) {
            item->removed = true;  // the walk frees it
        } else {
            *at = item->next;
            free(item);
        }
        // Needed after the free as well: the loop's step would read through a link that may now be
        // null.
        break;
    }
    tavo_mutex_release(layer->input_mutex);
}

// This is the live buffer LVGL renders into, not a copy, and no lock is taken here; hold gui_lock
// while reading to keep the frame from changing.
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    tavo_check(gui && display_id < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer;
}

int32_t gui_srv(void*) {
    Gui* gui = gui_alloc();
    tavo_event_loop_run(gui->event_loop);
    tavo_crash("Gui: event loop returned");
}
