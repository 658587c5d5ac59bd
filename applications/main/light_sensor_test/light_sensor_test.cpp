// Three threads reach the application: the gui thread (keys) and the light sensor service
// (level events) only queue, the application thread reads the sensor and draws. Neither queues
// with a wait: the gui thread holds the gui lock the redraw needs, and a level lost to a full
// queue is one the next event replaces.
#include "light_sensor_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostic_app.h"
#include "flex_layout.h"
#include "gui.h"
#include "label.h"
#include "light_sensor.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

// Reads the light sensor on a timer and shows the figures on the back display together with the
// published light level. Two paths meet on the application thread: the timer callback takes new
// measurements and redraws, and the queue callback stores a level that arrived as an event and
// redraws. The figures are therefore written by one thread, and only the labels need the gui lock.
// A short Back queues an exit event, which stops the loop and leads to the teardown.
typedef enum : uint8_t {
    LightSensorTestAppEventExit = 0,
    LightSensorTestAppEventLightLevelUpdate = 1,
} LightSensorTestAppEventType;

typedef struct {
    LightSensorTestAppEventType type;
    // Means something only in a level update; an exit carries 0.
    uint8_t light_level;
} LightSensorTestAppEvent;

struct LightSensorTestApp {
    DiagnosticAppLoop loop;
    Gui* gui;
    TavoPubSub* light_sensor_events;
    TavoPubSubSubscription* light_sensor_subscription;
    FlexLayout* flex;
    Label* label_light_raw_600nm;
    Label* label_light_raw_840nm;
    Label* label_lux_instant;
    Label* label_lux_mean;
    Label* label_light_level;
    uint16_t raw_600nm;
    uint16_t raw_840nm;
    float lux_instant;
    float lux_mean;
    uint8_t light_level;
    // Whether both wavelengths answered at the last reading. It picks between figures and dashes
    // and keeps a lasting failure from being logged over and over.
    bool raw_ok;
    char shown[112];  // the figures last logged
};

namespace {

constexpr const char* TAG = "LightSensorTest";
constexpr uint32_t light_sensor_test_queue_size = 16;
constexpr uint32_t light_sensor_test_period_ms = 16;

// Called from both the gui thread and the service's callback, so it touches nothing in the app but
// the queue.
void light_sensor_test_app_post(LightSensorTestApp* app, LightSensorTestAppEvent event) {
    if(tavo_message_queue_put(app->loop.event_queue, &event, 0) != TavoStatusOk) TAVO_LOG_W(TAG, "Event dropped");
}

bool ligh_sensor_test_app_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    // Other keys and press types return false and stay unclaimed.
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    light_sensor_test_app_post(static_cast<LightSensorTestApp*>(context), {LightSensorTestAppEventExit, 0});
    return true;
}

void light_sensor_test_app_light_sensor_callback(const void* message, void* context) {
    tavo_check(message && context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    // Only the level byte is carried over, so nothing refers to the publisher's message once this
    // callback has returned.
    light_sensor_test_app_post(static_cast<LightSensorTestApp*>(context),
                               {LightSensorTestAppEventLightLevelUpdate, event->light_level});
}

void light_sensor_test_app_get_measurements(LightSensorTestApp* app) {
    app->lux_instant = light_sensor_get_lux_instant();
    app->lux_mean = light_sensor_get_lux();
    // Both readings must succeed; when the 600 nm one fails, the 840 nm one is not even tried.
    const bool ok = light_sensor_get_raw_data(LightSensorLightWavelength600nm, &app->raw_600nm) &&
                    light_sensor_get_raw_data(LightSensorLightWavelength840nm, &app->raw_840nm);
    // Logs only on the change from answering to not answering. At one reading every 16 ms, a line
    // per failure would come to about 60 a second. A recovery is taken over silently.
    if(ok != app->raw_ok) {
        if(!ok) TAVO_LOG_E(TAG, "The light sensor does not answer");
        app->raw_ok = ok;
    }
}

void light_sensor_test_app_update(LightSensorTestApp* app) {
    // While the sensor does not answer, the service's lux figures are those of its last reading.
    char raw_600nm[16] = "--";
    // The dashes are the default and are overwritten below only after a good reading, so a single
    // failed wavelength blanks all four sensor figures. The light level comes from the service and
    // is shown regardless.
    char raw_840nm[16] = "--";
    char lux_instant[24] = "--";
    char lux_mean[24] = "--";
    if(app->raw_ok) {
        snprintf(raw_600nm, sizeof raw_600nm, "%d", app->raw_600nm);
        snprintf(raw_840nm, sizeof raw_840nm, "%d", app->raw_840nm);
        // Two decimals: 12.5 shows as 12.50.
        snprintf(lux_instant, sizeof lux_instant, "%.2f", static_cast<double>(app->lux_instant));
        snprintf(lux_mean, sizeof lux_mean, "%.2f", static_cast<double>(app->lux_mean));
    }
    // The texts are ready by now, so the gui lock is held for the label calls only.
    gui_lock(app->gui);
    label_set_text_fmt(app->label_light_raw_600nm, "600nm: %s", raw_600nm);
    label_set_text_fmt(app->label_light_raw_840nm, "840nm: %s", raw_840nm);
    label_set_text_fmt(app->label_lux_instant, "Lux instant: %s", lux_instant);
    label_set_text_fmt(app->label_lux_mean, "Lux mean: %s", lux_mean);
    label_set_text_fmt(app->label_light_level, "Light level: %d", app->light_level);
    gui_unlock(app->gui);
    // The figures on the console too whenever they change, for a bench without a view.
    char shown[sizeof app->shown];
    // The fixed words take 54 characters, which leaves 57 for the five figures; a longer line is
    // cut.
    snprintf(shown, sizeof shown, "600nm: %s 840nm: %s Lux instant: %s Lux mean: %s Light level: %d", raw_600nm,
             raw_840nm, lux_instant, lux_mean, app->light_level);
    // Compares the finished text, not the numbers, so a lux change too small for two decimals logs
    // nothing. The stored text starts empty, so the first call logs.
    if(strcmp(shown, app->shown) != 0) {
        // Both arrays have the same size by declaration, so the whole array can be copied.
        memcpy(app->shown, shown, sizeof shown);
        TAVO_LOG_D(TAG, "%s", shown);
    }
}

void light_sensor_test_app_timer_callback(void* context) {
    auto* app = static_cast<LightSensorTestApp*>(context);
    light_sensor_test_app_get_measurements(app);
    light_sensor_test_app_update(app);
}

void light_sensor_test_app_event_queue_callback(void* object, void* context) {
    tavo_check(context);
    auto* app = static_cast<LightSensorTestApp*>(context);
    LightSensorTestAppEvent event;
    diagnostic_app_loop_take(&app->loop, object, &event);
    if(event.type == LightSensorTestAppEventExit) {
        tavo_event_loop_stop(app->loop.event_loop);
    } else if(event.type == LightSensorTestAppEventLightLevelUpdate) {
        // Redraws at once instead of waiting for the timer; the other figures are those of the
        // latest reading.
        app->light_level = event.light_level;
        light_sensor_test_app_update(app);
    }
}

Label* light_sensor_test_app_label(LightSensorTestApp* app) {
    return label_alloc(flex_layout_get_base(app->flex));
}

// Needs the gui lock, which the caller holds. The labels are created in the order they are meant
// to appear in the column.
void light_sensor_test_app_widgets_alloc(LightSensorTestApp* app) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), GuiDisplayIdBack);
    app->flex = flex_layout_alloc(root, FlexLayoutTypeColumn);
    app->label_light_raw_600nm = light_sensor_test_app_label(app);
    app->label_light_raw_840nm = light_sensor_test_app_label(app);
    app->label_lux_instant = light_sensor_test_app_label(app);
    // The one child that is given a grow value explicitly.
    flex_layout_set_child_widget_grow(app->flex, label_get_base(app->label_lux_instant), 2);
    app->label_lux_mean = light_sensor_test_app_label(app);
    app->label_light_level = light_sensor_test_app_label(app);
}

LightSensorTestApp* light_sensor_test_app_alloc() {
    auto* app = static_cast<LightSensorTestApp*>(calloc(1, sizeof(LightSensorTestApp)));
    // Starts as true so that a sensor that is silent from the beginning is reported by the first
    // reading.
    app->raw_ok = true;
    // Set up before the subscription and the key callback, since both post to its queue from other
    // threads.
    diagnostic_app_loop_init(&app->loop, light_sensor_test_queue_size, sizeof(LightSensorTestAppEvent),
                             light_sensor_test_app_event_queue_callback, light_sensor_test_app_timer_callback, app);
    app->light_sensor_events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    // Gives the first redraw a level to show without waiting for an event.
    app->light_level = light_sensor_get_light_level();
    app->light_sensor_subscription =
        tavo_pubsub_subscribe(app->light_sensor_events, light_sensor_test_app_light_sensor_callback, app);
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), ligh_sensor_test_app_input_callback, app);
    light_sensor_test_app_widgets_alloc(app);
    gui_unlock(app->gui);
    // Runs after the unlock, as the update takes the gui lock itself, and fills the labels before
    // the first timer period is over.
    light_sensor_test_app_get_measurements(app);
    light_sensor_test_app_update(app);
    // Started last, so the timer callback finds every label in place.
    tavo_event_loop_timer_start(app->loop.timer, light_sensor_test_period_ms);
    return app;
}

void light_sensor_test_app_free(LightSensorTestApp* app) {
    gui_lock(app->gui);
    // From here on no key can post to the queue that goes away below.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), ligh_sensor_test_app_input_callback);
    // The labels were allocated inside this layout and are not freed one by one; they go with it.
    flex_layout_free(app->flex);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    // Must precede the loop's teardown, because the service's callback posts to the loop's queue,
    // and needs the record still open.
    tavo_pubsub_unsubscribe(app->light_sensor_events, app->light_sensor_subscription);
    tavo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    diagnostic_app_loop_deinit(&app->loop);
    free(app);
}

} // namespace

int32_t light_sensor_test_app(void*) {
    LightSensorTestApp* app = light_sensor_test_app_alloc();
    tavo_event_loop_run(app->loop.event_loop);
    light_sensor_test_app_free(app);
    return 0;
}
