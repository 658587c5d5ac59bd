// Only the two pub-sub callbacks run outside "DesktopSrv": the switch callback in the input
// publisher's thread (it only posts a position) and the loader's in the loader thread (it only
// takes the exit semaphore). Everything else runs in the desktop's own loop.
#include "desktop.h"

#include <cstdlib>

#include "gui.h"
#include "input.h"
#include "loader.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"
#include "tavo_string.h"
#include "widget.h"

namespace {

constexpr const char* desktop_tag = "Desktop";
constexpr uint32_t desktop_input_queue_size = 8;
constexpr uint32_t desktop_start_queue_size = 3;
constexpr uint32_t desktop_switch_debounce_ms = 300;
constexpr uint32_t desktop_start_delay_ms = 300;
constexpr uint32_t desktop_overlay_fade_ms = 100;
constexpr const char* desktop_message_app = "message";

// Travels through the start queue as a pointer, and ownership goes with it: the sender owns it
// until the put succeeds, then the loop does, which keeps it as the current request until the next
// one replaces and frees it.
struct DesktopStartRequest {
    TavoString* name;
    TavoString* args; /* empty: no arguments */
};

struct DesktopDefaultApp {
    const char* name;
    const char* args;
};

// Indexed by InputSwitchPosition.
constexpr DesktopDefaultApp desktop_default_apps[] = {
    {"vimo", nullptr}, {"dummy", "Status"}, {"dummy", "Off"}, {"apps_menu", nullptr}, {"settings", nullptr},
};
// Catches a missing or extra row only; the order of the rows must be kept equal to the enum by
// hand.
static_assert(sizeof(desktop_default_apps) / sizeof(desktop_default_apps[0]) == InputSwitchPositionMAX);

struct DesktopOverlay {
    Gui* gui;
    Widget* dimmer;
    // Doubles as the mark of a running switch interaction. It changes at once, ahead of the 100 ms
    // fade, so decisions rest on it and not on the opacity.
    bool show_requested;
};

} // namespace

struct Desktop {
    TavoEventLoop* event_loop;
    TavoSemaphore* exit_semaphore;
    TavoMessageQueue* input_queue;
    TavoMessageQueue* start_queue;
    TavoEventLoopTimer* switch_timer;
    TavoEventLoopTimer* start_timer;
    TavoString* error_message;
    Loader* loader;
    DesktopOverlay overlay;
    DesktopStartRequest* current_request;
    InputSwitchPosition switch_pos;
    volatile bool pin_current_app;
    // Set while the loader has told the application to exit and its end is not yet announced:
    // a second stop would race the ending thread, so later requests only replace the request.
    bool stop_pending;
};

namespace {

// Null arguments are kept as an empty string, so freeing needs no checks;
// desktop_start_current_app turns empty back into null, which makes "" and null the same to the
// loader.
DesktopStartRequest* desktop_start_request_alloc(const char* name, const char* args) {
    auto* request = static_cast<DesktopStartRequest*>(malloc(sizeof(DesktopStartRequest)));
    request->name = tavo_string_alloc_set_str(name);
    request->args = tavo_string_alloc_set_str(args ? args : "");
    return request;
}

void desktop_start_request_free(DesktopStartRequest* request) {
    tavo_string_free(request->name);
    tavo_string_free(request->args);
    free(request);
}

// Puts without waiting because the loop itself calls this, from the switch timer and after a
// failed start, and the loop alone empties the queue: waiting there on a full one would block for
// good. A request that was not queued still belongs to this function.
bool desktop_queue_request(Desktop* desktop, const char* name, const char* args) {
    DesktopStartRequest* request = desktop_start_request_alloc(name, args);
    if(tavo_message_queue_put(desktop->start_queue, &request, 0) == TavoStatusOk) return true;
    desktop_start_request_free(request);
    return false;
}

// Takes over the new request and frees the old, so it must not be given the one already current.
void desktop_set_current_request(Desktop* desktop, DesktopStartRequest* request) {
    desktop_start_request_free(desktop->current_request);
    desktop->current_request = request;
}

// ---- overlay

void desktop_overlay_set_opacity(void* dimmer, int32_t opacity) {
    lv_obj_set_style_bg_opa(static_cast<lv_obj_t*>(dimmer), static_cast<lv_opa_t>(opacity), 0);
}

void desktop_overlay_alloc(DesktopOverlay* overlay, Gui* gui) {
    overlay->gui = gui;
    gui_lock(gui);
    GuiLayer* layer = gui_get_layer(gui, GuiLayerIdSystem);
    overlay->dimmer = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    widget_set_background_color(overlay->dimmer, color_hex_to_rgb(0x000000), 0.0f);
    gui_unlock(gui);
    overlay->show_requested = false;
}

// The fade begins at the opacity of the moment, so reversing halfway does not jump: a hide at
// opacity 120 runs from 120 to 0. The earlier fade is removed first, as both would write the same
// style.
void desktop_overlay_animate(DesktopOverlay* overlay, lv_opa_t target) {
    gui_lock(overlay->gui);
    lv_obj_t* dimmer = &overlay->dimmer->base;
    lv_anim_delete(dimmer, desktop_overlay_set_opacity);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, dimmer);
    lv_anim_set_exec_cb(&anim, desktop_overlay_set_opacity);
    lv_anim_set_values(&anim, lv_obj_get_style_bg_opa(dimmer, LV_PART_MAIN), target);
    lv_anim_set_duration(&anim, desktop_overlay_fade_ms);
    lv_anim_set_path_cb(&anim, lv_anim_path_ease_in_out);
    lv_anim_start(&anim);
    gui_unlock(overlay->gui);
}

void desktop_overlay_show(DesktopOverlay* overlay) {
    overlay->show_requested = true;
    desktop_overlay_animate(overlay, LV_OPA_COVER);
}

void desktop_overlay_hide(DesktopOverlay* overlay) {
    overlay->show_requested = false;
    desktop_overlay_animate(overlay, LV_OPA_TRANSP);
}

void desktop_begin_switch_interaction(Desktop* desktop) {
    TAVO_LOG_D(desktop_tag, "Switch interaction started");
    desktop_overlay_show(&desktop->overlay);
}

// ---- starting and replacing

void desktop_prepare_default_app(Desktop* desktop) {
    const DesktopDefaultApp& row = desktop_default_apps[desktop->switch_pos];
    desktop_set_current_request(desktop, desktop_start_request_alloc(row.name, row.args));
}

// Goes through the queue, so the message request arrives after desktop_do_replace_current_app has
// put the switch's default in place, and overrides it. An overlay still shown from the failed
// start lets it run without another delay.
void desktop_handle_error(Desktop* desktop) {
    const char* text = tavo_string_get_cstr(desktop->error_message);
    TAVO_LOG_D(desktop_tag, "Error starting app: %s", text);
    desktop_queue_request(desktop, desktop_message_app, text);
}

// desktop_alloc begins with a placeholder whose name is empty, so a real request must be set
// first. The strings are borrowed from the current request, which has to stay in place until the
// loader call returns.
void desktop_start_current_app(Desktop* desktop) {
    const DesktopStartRequest* request = desktop->current_request;
    tavo_check(!tavo_string_empty(request->name));
    const char* name = tavo_string_get_cstr(request->name);
    const char* args = tavo_string_empty(request->args) ? nullptr : tavo_string_get_cstr(request->args);
    if(args) {
        TAVO_LOG_D(desktop_tag, "Starting application '%s' with args '%s'", name, args);
    } else {
        TAVO_LOG_D(desktop_tag, "Starting application '%s' with no args", name);
    }
    if(loader_start(desktop->loader, name, args, desktop->error_message) == LoaderStatusOk) {
        TAVO_LOG_D(desktop_tag, "Switch interaction finished");
        desktop_overlay_hide(&desktop->overlay);
    } else {
        desktop_handle_error(desktop);
    }
}

// Replacing a running application takes two passes. The first asks it to stop and returns; once
// its end is announced, desktop_exit_semaphore_callback leads back here, the loader reports
// nothing running, and the current request starts.
void desktop_do_replace_current_app(Desktop* desktop) {
    // A replace done at once makes a delayed one still pending stale: it would stop what this
    // one starts.
    tavo_event_loop_timer_stop(desktop->start_timer);
    // The newest request is already stored as current, and the pass after the pending end picks it
    // up.
    if(desktop->stop_pending) return;
    switch(loader_stop(desktop->loader)) {
    case LoaderStatusOk:
        desktop->stop_pending = true;
        break;
    case LoaderStatusErrorAppNotRunning:
        // The start uses the current request, and only then is that exchanged for the switch's
        // default. With the switch at position 0, a requested "settings" starts, and when it ends
        // "vimo" is next.
        desktop_start_current_app(desktop);
        desktop_prepare_default_app(desktop);
        break;
    case LoaderStatusErrorInternal:
        tavo_crash("Update app to support signals");
    default:
        tavo_crash("Unexpected loader status");
    }
}

// Shown overlay: the desktop itself is switching, so it replaces at once; otherwise a switch
// interaction begins and the replace follows after the start delay.
void desktop_replace_now_or_after_delay(Desktop* desktop) {
    if(desktop->overlay.show_requested) {
        desktop_do_replace_current_app(desktop);
    } else {
        desktop_begin_switch_interaction(desktop);
        tavo_event_loop_timer_start(desktop->start_timer, desktop_start_delay_ms);
    }
}

// ---- callbacks

void desktop_input_pubsub_callback(const void* message, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    const auto* event = static_cast<const InputEvent*>(message);
    if(desktop->pin_current_app || event->type != InputTypePress) return;
    if(event->key < InputKeyVimo || event->key > InputKeySettings) return;
    // Relies on the five keys being consecutive and in the order of the table: the first gives 0,
    // the last 4.
    const uint8_t position = static_cast<uint8_t>(event->key - InputKeyVimo);
    // Waits when eight positions are pending rather than lose one, since the last is the one that
    // counts.
    tavo_check(tavo_message_queue_put(desktop->input_queue, &position, TavoWaitForever) == TavoStatusOk);
}

void desktop_input_queue_callback(void*, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    if(!desktop->overlay.show_requested) desktop_begin_switch_interaction(desktop);
    uint8_t position = 0;
    // Keeps only the newest position, and the timer is started again after each drain. Position 1
    // at 0 ms and position 4 at 200 ms give a single request at about 500 ms, for position 4.
    while(tavo_message_queue_get(desktop->input_queue, &position, 0) == TavoStatusOk) {
        desktop->switch_pos = static_cast<InputSwitchPosition>(position);
        TAVO_LOG_D(desktop_tag, "Switch position updated");
    }
    tavo_event_loop_timer_start(desktop->switch_timer, desktop_switch_debounce_ms);
}

void desktop_switch_timer_callback(void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    tavo_check(desktop->switch_pos < InputSwitchPositionMAX);
    const DesktopDefaultApp& row = desktop_default_apps[desktop->switch_pos];
    desktop_queue_request(desktop, row.name, row.args);
}

void desktop_app_queue_callback(void*, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    DesktopStartRequest* request = nullptr;
    // The last request wins: with A, B and C waiting, A and B are freed unstarted as the next
    // takes their place.
    while(tavo_message_queue_get(desktop->start_queue, &request, 0) == TavoStatusOk) {
        desktop_set_current_request(desktop, request);
    }
    desktop_replace_now_or_after_delay(desktop);
}

void desktop_start_timer_callback(void* context) {
    desktop_do_replace_current_app(static_cast<Desktop*>(context));
}

void desktop_loader_pubsub_callback(const void* message, void* context) {
    if(static_cast<const LoaderEvent*>(message)->type != LoaderEventTypeApplicationStopped) return;
    auto* desktop = static_cast<Desktop*>(context);
    // The semaphore is created full, and taking it makes room to release, which is the event the
    // loop waits for. A second end blocks here until the loop has handled the first, so the two
    // cannot merge into one.
    tavo_check(tavo_semaphore_acquire(desktop->exit_semaphore, TavoWaitForever) == TavoStatusOk);
}

void desktop_exit_semaphore_callback(void*, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    // Has to be cleared before the replace, which otherwise returns at its check of this flag and
    // starts nothing.
    desktop->stop_pending = false;
    desktop_replace_now_or_after_delay(desktop);
    tavo_check(tavo_semaphore_release(desktop->exit_semaphore) == TavoStatusOk);
}

Desktop* desktop_alloc() {
    auto* desktop = static_cast<Desktop*>(calloc(1, sizeof(Desktop)));
    desktop->event_loop = tavo_event_loop_alloc();
    desktop->exit_semaphore = tavo_semaphore_alloc(1, 1);
    desktop->input_queue = tavo_message_queue_alloc(desktop_input_queue_size, sizeof(uint8_t));
    desktop->start_queue = tavo_message_queue_alloc(desktop_start_queue_size, sizeof(DesktopStartRequest*));
    desktop->switch_timer = tavo_event_loop_timer_alloc(desktop->event_loop, desktop_switch_timer_callback,
                                                        TavoEventLoopTimerTypeOnce, desktop);
    desktop->start_timer = tavo_event_loop_timer_alloc(desktop->event_loop, desktop_start_timer_callback,
                                                       TavoEventLoopTimerTypeOnce, desktop);
    desktop->error_message = tavo_string_alloc();

    desktop->loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
    desktop_overlay_alloc(&desktop->overlay, static_cast<Gui*>(tavo_record_open(RECORD_GUI)));
    auto* input = static_cast<Input*>(tavo_record_open(RECORD_INPUT));
    desktop->current_request = desktop_start_request_alloc("", nullptr);
    desktop->switch_pos = input_get_absolute_state(input).switch_position;
    tavo_check(desktop->switch_pos < InputSwitchPositionMAX);

    tavo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->input_queue, TavoEventLoopEventIn,
                                            desktop_input_queue_callback, desktop);
    tavo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->start_queue, TavoEventLoopEventIn,
                                            desktop_app_queue_callback, desktop);
    tavo_event_loop_subscribe_semaphore(desktop->event_loop, desktop->exit_semaphore, TavoEventLoopEventOut,
                                        desktop_exit_semaphore_callback, desktop);
    tavo_pubsub_subscribe(loader_get_pubsub(desktop->loader), desktop_loader_pubsub_callback, desktop);
    tavo_pubsub_subscribe(static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS)),
                          desktop_input_pubsub_callback, desktop);

    desktop_prepare_default_app(desktop);
    // With the loader locked, the prepared default stays current and has its turn when an
    // application's end is announced.
    if(!loader_is_locked(desktop->loader)) desktop_start_current_app(desktop);
    // Published last, when the fields a caller can reach are set up. The loop callbacks subscribed
    // above cannot run earlier either, as the loop starts only after this function returns.
    tavo_record_create(RECORD_DESKTOP, desktop);
    return desktop;
}

} // namespace

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    tavo_check(desktop && name);
    return desktop_queue_request(desktop, name, args);
}

// Holds back only the switch: named requests and the default after an application's end still go
// through. Presses made while pinned are dropped, so releasing the pin does not replay them.
void desktop_pin_current_app(Desktop* desktop, bool pin) {
    tavo_check(desktop);
    desktop->pin_current_app = pin;
}

int32_t desktop_srv(void*) {
    Desktop* desktop = desktop_alloc();
    tavo_event_loop_run(desktop->event_loop);
    tavo_crash("Desktop loop ended");
}
