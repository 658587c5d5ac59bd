/*
 * Runs the front panel from one event loop, which keeps the last frame and the brightness and
 * hands frames to the driver one at a time. Frames and light levels arrive as queue messages.
 * Brightness setters, the supply interrupt and the driver's end-of-frame callback instead raise a
 * bit of the loop, with any value left in a field beforehand. Both loop handlers update the shared
 * state and end by trying to send, which needs the panel on, no frame under way and something
 * changed. A supply edge stops the panel and, if power is back, restarts it with the kept frame.
 */
#include "front_display.h"

#include <cstdlib>
#include <cstring>

#include <toolbox/json_config.h>

#include "front_display_driver.h"
#include "front_display_scan.h"
#include "light_sensor.h"
#include "power.h"
#include "tavo_api_lock.h"
#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "tavo_hal_display.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

#define TAG "FrontDisplaySrv"

namespace {

constexpr uint32_t front_display_queue_size = 8;
constexpr uint8_t front_display_auto = 255;
constexpr const char* front_display_config_path = "/data/config.json";
constexpr const char* front_display_config_key = "brightness";

// What interrupts and setters report: bits of the loop, never queue slots, so a full queue can
// never make a completion interrupt fail, and brightness requests coalesce.
constexpr uint32_t front_display_event_draw_end = 1;
constexpr uint32_t front_display_event_supply = 2;
constexpr uint32_t front_display_event_brightness = 4;
constexpr uint32_t front_display_event_hold = 8;
constexpr uint16_t front_display_no_hold = 0xFFFF;

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeLightSensor = 3,
} FrontDisplayMessageType;

// The type tells which union member is valid. The frame pointer is borrowed from the waiting
// caller and must not be used after the unlock; sensor messages carry a null lock because nobody
// waits for them.
struct FrontDisplayMessage {
    TavoApiLock api_lock;
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t level;
    };
};

} // namespace

struct FrontDisplaySrv {
    uint8_t sensor_level;
    volatile uint8_t brightness_override;
    volatile uint8_t brightness_requested;
    SettingSave* brightness_save;
    volatile uint16_t hold_requested;  // a percentage shown without being stored, or none
    uint16_t hold;
    volatile bool supply_changed;  // an edge of the supply pin since the service last looked
    TavoEventLoop* event_loop;
    TavoMessageQueue* message_queue;
    TavoPubSub* light_sensor_pubsub;
    Power* power;
    bool enabled;
    bool send_in_progress;
    bool need_update;
    // Kept so that a brightness change or a restart can send the picture again without a new draw.
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
};

// A fixed setting is returned unchanged. In automatic, the level is capped at 10 and squared, so
// brightness climbs slowly at first: level 0 gives 25, level 5 gives 25 + 18 = 43 after integer
// division, level 10 and above give 100.
uint8_t front_display_get_brightness(uint8_t override, uint8_t sensor_level) {
    if(override != front_display_auto) return override;
    const uint32_t l = sensor_level < 10 ? sensor_level : 10;
    const uint32_t b = 25 + 75 * l * l / 100;
    return static_cast<uint8_t>(b > 100 ? 100 : b);
}

namespace {

uint8_t front_display_effective(FrontDisplaySrv* front) {
    // A hold outranks both the setting and the sensor, which keep being updated beneath it and
    // show again on release.
    if(front->hold != front_display_no_hold) return static_cast<uint8_t>(front->hold);
    return front_display_get_brightness(front->brightness_override, front->sensor_level);
}

void front_display_start(FrontDisplaySrv* front) {
    front_display_scan_init();
    front_display_driver_init(front_display_effective(front));
    // Registered before the driver starts, so the end of the first frame cannot be missed. It only
    // raises a bit, which leaves send_in_progress to the loop alone.
    front_display_driver_set_update_callback(
        [](void* context) {
            auto* f = static_cast<FrontDisplaySrv*>(context);
            tavo_event_loop_set_custom_event(f->event_loop, front_display_event_draw_end);
        },
        front);
    front_display_scan_start();
    front_display_driver_start();
    tavo_delay_ms(5);
}

void front_display_stop() {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

// Masking the edge interrupt drops its pending edges: the ones of our own drive are no report.
void front_display_power_pin_drop_edges() {
    tavo_hal_display_power_pin_interrupt_disable();
}

// The interrupt stays masked for the whole off-on cycle, and the edges this leaves pending are
// dropped before unmasking. Otherwise the reset would report itself as a supply change and
// front_display_supply would reset again and again. Blocks the loop for 100 ms.
void front_display_power_reset() {
    front_display_power_pin_drop_edges();
    tavo_hal_display_power_disable();
    tavo_delay_ms(50);
    tavo_hal_display_power_enable();
    tavo_delay_ms(50);
    front_display_power_pin_drop_edges();
    tavo_hal_display_power_pin_interrupt_enable();
}

// Changes made while a frame is under way only leave need_update set, so five draws in that time
// lead to one further send, of the newest frame.
void front_display_send_if_needed(FrontDisplaySrv* front) {
    if(!front->enabled || front->send_in_progress || !front->need_update) return;
    front->need_update = false;
    front->send_in_progress = true;
    front_display_driver_send_frame(front->last_frame);
}

// Any edge means the supply went away, if only for an instant, so the chips may have lost their
// set-up: the panel stops, and starts again when the supply is on by now. A later edge, even
// one during the start-up, brings the service here again.
void front_display_supply(FrontDisplaySrv* front) {
    // Cleared in one atomic step before the pin is read: an edge after this point sets the flag
    // and raises the bit again, while several earlier edges cost a single restart.
    if(!__atomic_exchange_n(&front->supply_changed, false, __ATOMIC_SEQ_CST)) return;
    if(front->enabled) {
        front_display_stop();
        front->enabled = false;
        // Stopping may cut a frame off before its end is reported; left set, this flag would then
        // block later sends.
        front->send_in_progress = false;
    }
    if(tavo_hal_display_power_pin_read()) {
        front_display_power_reset();
        front_display_start(front);
        front->enabled = true;
        front->need_update = true;
    }
}

void front_display_events(uint32_t events, void* context) {
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(context);
    if(events & front_display_event_draw_end) front->send_in_progress = false;
    if(events & front_display_event_supply) front_display_supply(front);
    if(events & front_display_event_brightness) {
        // Begun before the value is read, while the setter stores its value before taking a
        // ticket. A ticket covered here therefore has its value, or a newer one, in this write.
        const uint32_t covered = setting_save_begin(front->brightness_save);
        front->brightness_override = front->brightness_requested;
        const JsonConfigStatus saved =
            json_config_write_single_int(front_display_config_path, front_display_config_key, front->brightness_override);
        setting_save_end(front->brightness_save, covered, saved != JsonConfigStatusError);
        front_display_driver_set_brightness(front_display_effective(front));
        front->need_update = true;
    }
    if(events & front_display_event_hold) {
        // Serves release as well: the value is then front_display_no_hold, and the setting or the
        // sensor decides again.
        front->hold = front->hold_requested;
        front_display_driver_set_brightness(front_display_effective(front));
        front->need_update = true;
    }
    front_display_send_if_needed(front);
}

void front_display_message(void*, void* context) {
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage message;
    tavo_check(tavo_message_queue_get(front->message_queue, &message, 0) == TavoStatusOk);
    if(message.type == FrontDisplayMessageTypeDraw) {
        tavo_check(message.frame_buffer);
        // Copied before the unlock below, after which the caller is free to reuse its buffer. The
        // caller thus waits for the copy, not for the panel.
        memcpy(front->last_frame, message.frame_buffer, FRONT_DISPLAY_FRAME_SIZE);
        front->need_update = true;
    } else {
        front->sensor_level = message.level;
        front_display_driver_set_brightness(front_display_effective(front));
        front->need_update = true;
    }
    if(message.api_lock) tavo_api_lock_unlock(message.api_lock);
    front_display_send_if_needed(front);
}

void front_display_light_level(const void* message, void* context) {
    const LightSensorEvent* event = static_cast<const LightSensorEvent*>(message);
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(context);
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    FrontDisplayMessage m = {};
    m.type = FrontDisplayMessageTypeLightSensor;
    m.level = event->light_level;
    tavo_check(tavo_message_queue_put(front->message_queue, &m, TavoWaitForever) == TavoStatusOk);
}

void front_display_supply_edge(void* context) {
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(context);
    front->supply_changed = true;
    tavo_event_loop_set_custom_event(front->event_loop, front_display_event_supply);
}

// A fixed percentage above 100 drives the matrix like 100 and is kept as stored; what no
// uint8_t setting can hold is limited to the fixed range.
uint8_t front_display_setting_from_stored(int32_t stored) {
    // For example, -5 becomes 0 and 300 becomes 100, while 120 passes unchanged and 255 still
    // means automatic.
    if(stored < 0) return 0;
    if(stored > front_display_auto) return 100;
    return static_cast<uint8_t>(stored);
}

FrontDisplaySrv* front_display_alloc() {
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(calloc(1, sizeof(FrontDisplaySrv)));
    tavo_check(front);
    int32_t setting = front_display_auto;
    const int32_t setting_default = front_display_auto;
    json_config_read_single_int(front_display_config_path, front_display_config_key, &setting, &setting_default);
    front->brightness_override = front_display_setting_from_stored(setting);
    front->sensor_level = 0;
    front->brightness_save = setting_save_alloc();
    // The zero left by calloc would count as a hold at 0 percent, so both fields need the explicit
    // "none".
    front->hold = front_display_no_hold;
    front->hold_requested = front_display_no_hold;
    front->event_loop = tavo_event_loop_alloc();
    front->message_queue = tavo_message_queue_alloc(front_display_queue_size, sizeof(FrontDisplayMessage));
    tavo_event_loop_subscribe_message_queue(front->event_loop, front->message_queue, TavoEventLoopEventIn,
                                            front_display_message, front);
    tavo_event_loop_set_custom_event_callback(front->event_loop, front_display_events, front);
    front->power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
    tavo_hal_display_power_pin_init();
    tavo_hal_display_power_enable();
    // The pin's set-up and first drive leave edges pending that report nothing.
    front_display_power_pin_drop_edges();
    tavo_hal_display_power_pin_attach_callback(front_display_supply_edge, front);
    tavo_delay_ms(50);
    // Without a ready battery the service runs with the panel off, still keeping drawn frames,
    // until a supply edge with the pin on starts it.
    if(power_is_battery_ready(front->power)) {
        front_display_start(front);
        front->enabled = true;
    }
    front->light_sensor_pubsub = static_cast<TavoPubSub*>(tavo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    tavo_pubsub_subscribe(front->light_sensor_pubsub, front_display_light_level, front);
    tavo_record_create(RECORD_FRONT_DISPLAY, front);
    return front;
}

} // namespace

// Must not be called from the service's own loop, which would wait for itself. The buffer has to
// hold FRONT_DISPLAY_FRAME_SIZE bytes and stay unchanged until this returns.
void front_display_draw(FrontDisplaySrv* front, const uint8_t* frame_buffer) {
    tavo_check(front && frame_buffer);
    FrontDisplayMessage m = {};
    m.api_lock = tavo_event_flag_alloc();
    m.type = FrontDisplayMessageTypeDraw;
    m.frame_buffer = frame_buffer;
    tavo_check(tavo_message_queue_put(front->message_queue, &m, TavoWaitForever) == TavoStatusOk);
    tavo_api_lock_wait_unlock(m.api_lock);
    tavo_event_flag_free(m.api_lock);
}

uint32_t front_display_set_brightness(FrontDisplaySrv* front, uint8_t brightness) {
    tavo_check(front);
    front->brightness_requested = brightness;
    const uint32_t ticket = setting_save_request(front->brightness_save);
    tavo_event_loop_set_custom_event(front->event_loop, front_display_event_brightness);
    return ticket;
}

SettingSaveResult front_display_wait_brightness_saved(FrontDisplaySrv* front, uint32_t ticket, uint32_t timeout_ms) {
    tavo_check(front);
    return setting_save_wait(front->brightness_save, ticket, timeout_ms);
}

void front_display_on_brightness_saved(FrontDisplaySrv* front, SettingSaveCallback callback, void* context) {
    tavo_check(front);
    setting_save_set_callback(front->brightness_save, callback, context);
}

// There is one hold for the whole service: a newer one replaces it, and a release ends it whoever
// set it.
void front_display_hold_brightness(FrontDisplaySrv* front, uint8_t brightness) {
    tavo_check(front && brightness <= 100);
    front->hold_requested = brightness;
    tavo_event_loop_set_custom_event(front->event_loop, front_display_event_hold);
}

void front_display_release_brightness(FrontDisplaySrv* front) {
    tavo_check(front);
    front->hold_requested = front_display_no_hold;
    tavo_event_loop_set_custom_event(front->event_loop, front_display_event_hold);
}

// Gives the setting the loop last applied, so just after front_display_set_brightness it may still
// be the old one. It ignores a hold and can be 255 for automatic.
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* front) {
    tavo_check(front);
    return front->brightness_override;
}

int32_t front_display_srv(void*) {
    FrontDisplaySrv* front = front_display_alloc();
    tavo_log_print_format(TavoLogLevelInfo, TAG, "Front Display Service started");
    tavo_event_loop_run(front->event_loop);
    tavo_crash("FrontDisplaySrv: event loop returned");
}
