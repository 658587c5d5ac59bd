/*
 * Drives a 160x80 grey rear display from a single event loop. Clients hand in 8-bit frames, which
 * are packed to 4 bits per pixel into one of two buffers and go to the panel at its next frame
 * signal. Drawing callers, the frame interrupt, the light sensor callback and the brightness
 * setter leave their data in the shared object and set event bits; the loop's handler then swaps
 * buffers, sends frames, sets the contrast and saves the setting. The record is created last
 * during setup, so clients find a complete object.
 */
#include "back_display.h"

#include <cmath>
#include <cstdlib>

#include <toolbox/json_config.h>
#include "light_sensor.h"
#include "ssd1320.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_mutex.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"
#include "tavo_thread.h"

namespace {

// Each event is its own bit, because the handler receives a mask and back_display_set_brightness
// sets two at once (4 | 8 = 12).
constexpr uint32_t back_display_event_drawn = 1;
constexpr uint32_t back_display_event_frame_signal = 2;
constexpr uint32_t back_display_event_apply_contrast = 4;
constexpr uint32_t back_display_event_save = 8;
// Lies outside 0..100, so automatic mode and the percentages can share one uint8_t.
constexpr uint8_t back_display_auto = 255;
constexpr uint8_t back_display_contrast_max = 118;
constexpr const char* back_display_config_path = "/data/config.json";
constexpr const char* back_display_config_key = "brightness";

} // namespace

struct BackDisplaySrv {
    TavoEventLoop* event_loop;
    uint8_t data[2][SSD1320_FRAME_SIZE];
    TavoMutex* buffers_mutex;
    // send_buffer and draw_buffer point to different halves of data, and buffers_mutex guards
    // their exchange. Clients write only the draw half; the event loop sends the other.
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    // Set while send_buffer holds a frame the panel has not been sent yet.
    bool dirty;
    TavoPubSub* light_sensor_events;
    // Already a contrast value, not a light level. It is kept up to date in manual mode too, so a
    // switch to automatic takes effect at once.
    volatile uint8_t sensor_contrast;
    volatile uint8_t brightness_override;
    SettingSave* brightness_save;
};

// Reads two input bytes per output byte and keeps the upper four bits of each. The even pixel goes
// to the low nibble and the odd one to the high nibble: 0xAB, 0xCD become 0xCA.
void buffer_l8_to_l4(uint8_t* out, const uint8_t* in) {
    for(uint32_t i = 0; i < SSD1320_FRAME_SIZE; i++) {
        out[i] = static_cast<uint8_t>((in[2 * i + 1] & 0xF0) | (in[2 * i] >> 4));
    }
}

uint8_t back_display_contrast_manual(uint8_t setting) {
    const uint32_t s = setting < 100 ? setting : 100;
    // Maps 0..100 to 1..118, so the lowest setting still gives a contrast of 1. A setting of 50
    // gives 50 * 117 / 100 = 58, plus 1 = 59.
    return static_cast<uint8_t>(s * 117 / 100 + 1);
}

uint8_t back_display_contrast_auto(uint8_t light_level) {
    const uint8_t l = light_level < 10 ? light_level : 10;
    // An exponential curve over levels 0..10, cut to whole numbers: level 0 gives 7, level 5 gives
    // 29 and level 10 gives 118.
    const float value = 7.1433773f * powf(1.3242648f, static_cast<float>(l));
    const uint8_t contrast = static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFF);
    if(contrast == 0) return 1;
    return contrast > back_display_contrast_max ? back_display_contrast_max : contrast;
}

namespace {

void back_display_apply_contrast(BackDisplaySrv* back) {
    const uint8_t setting = back->brightness_override;
    ssd1320_set_contrast(setting == back_display_auto ? back->sensor_contrast : back_display_contrast_manual(setting));
}

void back_display_save(BackDisplaySrv* back) {
    // Taken before brightness_override is read. The setter stores its value before it asks for a
    // ticket, so a ticket covered here has its value, or a newer one, in the write below.
    const uint32_t covered = setting_save_begin(back->brightness_save);
    const JsonConfigStatus saved =
        json_config_write_single_int(back_display_config_path, back_display_config_key, back->brightness_override);
    setting_save_end(back->brightness_save, covered, saved != JsonConfigStatusError);
}

void back_display_events(uint32_t events, void* context) {
    BackDisplaySrv* back = static_cast<BackDisplaySrv*>(context);
    // The swap comes before the frame signal test, so a frame drawn and signalled in the same mask
    // goes out in this pass. The file write comes last and holds up neither the frame nor the
    // contrast.
    if(events & back_display_event_drawn) {
        // Waits for a client that is still packing, so a half-written frame is not swapped in.
        tavo_check(tavo_mutex_acquire(back->buffers_mutex, TavoWaitForever) == TavoStatusOk);
        uint8_t* drawn = back->draw_buffer;
        back->draw_buffer = back->send_buffer;
        back->send_buffer = drawn;
        back->dirty = true;
        tavo_mutex_release(back->buffers_mutex);
    }
    if((events & back_display_event_frame_signal) && back->dirty) {
        // Needs no mutex: clients write only to draw_buffer, and the swap happens on this same
        // thread.
        ssd1320_draw(back->send_buffer);
        back->dirty = false;
    }
    if(events & back_display_event_apply_contrast) back_display_apply_contrast(back);
    if(events & back_display_event_save) back_display_save(back);
}

void back_display_light_level(const void* message, void* context) {
    const LightSensorEvent* event = static_cast<const LightSensorEvent*>(message);
    BackDisplaySrv* back = static_cast<BackDisplaySrv*>(context);
    if(event->type != LightSensorEventTypeLightLevelChanged) return;
    back->sensor_contrast = back_display_contrast_auto(event->light_level);
    tavo_event_loop_set_custom_event(back->event_loop, back_display_event_apply_contrast);
}

// Called from the pin's rising-edge interrupt, so it only sets an event and leaves the panel
// transfer to the loop.
void back_display_frame_signal(void* context) {
    BackDisplaySrv* back = static_cast<BackDisplaySrv*>(context);
    tavo_event_loop_set_custom_event(back->event_loop, back_display_event_frame_signal);
}

// A percentage above 100 acts as 100 and is kept as stored; what no uint8_t setting can hold is
// limited to the fixed range.
uint8_t back_display_setting_from_stored(int32_t stored) {
    if(stored < 0) return 0;
    // 255 itself passes this test, so a stored automatic setting survives, while 256 becomes 100.
    if(stored > back_display_auto) return 100;
    return static_cast<uint8_t>(stored);
}

BackDisplaySrv* back_display_alloc() {
    BackDisplaySrv* back = static_cast<BackDisplaySrv*>(calloc(1, sizeof(BackDisplaySrv)));
    tavo_check(back);
    back->event_loop = tavo_event_loop_alloc();
    back->buffers_mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    back->send_buffer = back->data[0];
    back->draw_buffer = back->data[1];
    back->dirty = false;
    // Both the variable and the default start as automatic, so a config without the key leaves the
    // display following the light level.
    int32_t setting = back_display_auto;
    const int32_t setting_default = back_display_auto;
    json_config_read_single_int(back_display_config_path, back_display_config_key, &setting, &setting_default);
    back->brightness_override = back_display_setting_from_stored(setting);
    back->brightness_save = setting_save_alloc();
    // Stands in until the first light event arrives: level 0, a contrast of 7.
    back->sensor_contrast = back_display_contrast_auto(0);
    back->light_sensor_events = static_cast<TavoPubSub*>(tavo_record_open(RECORD_LIGHT_SENSOR_EVENTS));
    tavo_pubsub_subscribe(back->light_sensor_events, back_display_light_level, back);
    tavo_event_loop_set_custom_event_callback(back->event_loop, back_display_events, back);
    ssd1320_init();
    back_display_apply_contrast(back);
    // The interrupt is enabled only after the loop, its callback and the panel are set up, since
    // the signal may come at once.
    tavo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    tavo_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_frame_signal, back);
    tavo_thread_set_current_priority(TavoThreadPriorityHigh);
    tavo_record_create(RECORD_BACK_DISPLAY, back);
    return back;
}

} // namespace

// Packs the frame before returning, so the caller may reuse data straight away. It may wait for
// the mutex but not for the panel.
void back_display_draw(BackDisplaySrv* back, const uint8_t* data) {
    tavo_check(back && data);
    tavo_check(tavo_mutex_acquire(back->buffers_mutex, TavoWaitForever) == TavoStatusOk);
    buffer_l8_to_l4(back->draw_buffer, data);
    tavo_mutex_release(back->buffers_mutex);
    tavo_event_loop_set_custom_event(back->event_loop, back_display_event_drawn);
}

uint32_t back_display_set_brightness(BackDisplaySrv* back, uint8_t brightness) {
    tavo_check(back);
    back->brightness_override = brightness;
    const uint32_t ticket = setting_save_request(back->brightness_save);
    tavo_event_loop_set_custom_event(back->event_loop, back_display_event_apply_contrast | back_display_event_save);
    return ticket;
}

// Must not be called on the service's own thread, for instance from the saved callback: the save
// runs there and could not proceed during the wait.
SettingSaveResult back_display_wait_brightness_saved(BackDisplaySrv* back, uint32_t ticket, uint32_t timeout_ms) {
    tavo_check(back);
    return setting_save_wait(back->brightness_save, ticket, timeout_ms);
}

void back_display_on_brightness_saved(BackDisplaySrv* back, SettingSaveCallback callback, void* context) {
    tavo_check(back);
    setting_save_set_callback(back->brightness_save, callback, context);
}

uint8_t back_display_get_brightness(BackDisplaySrv* back) {
    tavo_check(back);
    return back->brightness_override;
}

uint16_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

uint16_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}

int32_t back_display_srv(void*) {
    BackDisplaySrv* back = back_display_alloc();
    tavo_event_loop_run(back->event_loop);
    tavo_crash("BackDisplaySrv: event loop returned");
}
