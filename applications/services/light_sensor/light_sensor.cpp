/*
 * Samples the ambient light sensor once a second on the service's own event loop and turns a
 * moving mean of the readings into a level from 0 to 10. A good reading enters a five-slot ring,
 * the new mean is mapped to a level, and an event goes out through the pubsub when that level has
 * changed. The getters read the latest results from the same shared instance, so they work only
 * after the service has set its pointer.
 */
#include "light_sensor.h"

#include <cmath>
#include <cstdlib>

#include "power.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_hal_light.h"
#include "tavo_log.h"
#include "tavo_pubsub.h"
#include "tavo_record.h"

#define TAG "LightSensor"
#define TAG_DATA "LightSensorData"

namespace {

constexpr uint32_t light_sensor_period_ms = 1000;
constexpr uint32_t light_sensor_window_max = 5;

struct LightSensorDataConfig {
    // Divides the sum and wraps the ring index, so it must stay from 1 to light_sensor_window_max.
    uint32_t window_size;
    uint8_t light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
};

struct LightSensorData {
    LightSensorDataConfig config;
    float measurements[light_sensor_window_max];
    uint32_t measurement_index;
    float lux_mean;
    float lux_instant;
    uint8_t light_level;
};

} // namespace

struct LightSensor {
    TavoEventLoop* event_loop;
    TavoEventLoopTimer* timer;
    TavoPubSub* pubsub;
    LightSensorData data;
    uint8_t light_level_previous;
    uint8_t light_level;
    // False after a failed init: the timer keeps ticking but samples nothing, and the getters keep
    // returning the starting values of 10 lux and level 0.
    bool sensor_alive;
};

namespace {

LightSensor* volatile light_sensor_instance = nullptr;

LightSensor* light_sensor_get() {
    LightSensor* sensor = light_sensor_instance;
    tavo_check(sensor);
    return sensor;
}

void light_sensor_data_init(LightSensorData* data) {
    data->config = {5, 10, 10.0f, 10000.0f, true};
    // Filling the ring with 10 lux gives the mean a full window from the start, so it climbs
    // gradually: a first reading of 1000 lux gives (1000 + 4 * 10) / 5 = 208, which is level 4.
    for(float& m : data->measurements) m = data->config.lux_min;
    data->measurement_index = 0;
    data->lux_mean = data->config.lux_min;
    data->lux_instant = data->config.lux_min;
    data->light_level = 0;
}

void light_sensor_data_add(LightSensorData* data, float lux) {
    const LightSensorDataConfig& c = data->config;
    data->lux_instant = lux;
    data->measurements[data->measurement_index] = lux;
    data->measurement_index = (data->measurement_index + 1) % c.window_size;
    float sum = 0;
    for(uint32_t i = 0; i < c.window_size; i++) sum += data->measurements[i];
    data->lux_mean = sum / static_cast<float>(c.window_size);
    data->light_level = light_sensor_level_for_lux(data->lux_mean, c.use_logarithmic_mapping);
    tavo_log_print_format(TavoLogLevelTrace, TAG_DATA, "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d",
                          static_cast<double>(lux), static_cast<double>(sum), static_cast<double>(data->lux_mean),
                          data->light_level);
}

void light_sensor_sample(void* context) {
    LightSensor* sensor = static_cast<LightSensor*>(context);
    if(!sensor->sensor_alive) return;
    float lux = 0;
    // A failed read leaves ring, mean and level as they were, so a bus error does not pass for
    // darkness.
    if(!tavo_hal_light_sensor_read_lux(&tavo_hal_i2c_handle_1, &lux)) {
        tavo_log_print_format(TavoLogLevelError, TAG, "Failed to read light sensor");
        return;
    }
    tavo_log_print_format(TavoLogLevelTrace, TAG, "Light sensor: %.2f lux", static_cast<double>(lux));
    light_sensor_data_add(&sensor->data, lux);
    sensor->light_level = sensor->data.light_level;
    if(sensor->light_level == sensor->light_level_previous) return;
    tavo_log_print_format(TavoLogLevelDebug, TAG, "Light level changed: %u -> %u",
                          static_cast<unsigned>(sensor->light_level_previous), static_cast<unsigned>(sensor->light_level));
    LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, sensor->light_level};
    tavo_pubsub_publish(sensor->pubsub, &event);
    sensor->light_level_previous = sensor->light_level;
}

} // namespace

// Clamps to 10..10000 lux first, which also keeps zero away from logf, then scales to 0..10 and
// rounds to the nearest level. For 100 lux the logarithmic mode gives 10 * ln(10) / ln(1000) =
// 3.33, level 3, while the linear one gives 10 * 90 / 9990 = 0.09, level 0.
uint8_t light_sensor_level_for_lux(float lux, bool logarithmic) {
    constexpr float lux_min = 10.0f;
    constexpr float lux_max = 10000.0f;
    constexpr float level_max = 10.0f;
    const float l = fminf(fmaxf(lux, lux_min), lux_max);
    float value = logarithmic ? level_max * logf(l / lux_min) / logf(lux_max / lux_min)
                              : level_max * (l - lux_min) / (lux_max - lux_min);
    value = fminf(fmaxf(value, 0.0f), level_max);
    const uint8_t level = static_cast<uint8_t>(lroundf(value));
    tavo_log_print_format(TavoLogLevelTrace, TAG, "Light mapping: lux=%.2f -> level=%d (mode=%s)",
                          static_cast<double>(l), level, logarithmic ? "logarithmic" : "linear");
    return level;
}

float light_sensor_get_lux(void) {
    return light_sensor_get()->data.lux_mean;
}

float light_sensor_get_lux_instant(void) {
    return light_sensor_get()->data.lux_instant;
}

uint8_t light_sensor_get_light_level(void) {
    return light_sensor_get()->light_level;
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw) {
    // Called only for its check that the service is up; the read itself runs in the caller's
    // thread and bypasses the mean.
    light_sensor_get();
    if(wavelength != LightSensorLightWavelength600nm && wavelength != LightSensorLightWavelength840nm) return false;
    return tavo_hal_light_sensor_read_raw(&tavo_hal_i2c_handle_1,
                                          static_cast<TavoHalLightSensorLightWavelength>(wavelength), raw);
}

int32_t light_sensor_srv(void*) {
    // The power service sets the charger up on the same bus first.
    tavo_record_open(POWER_RECORD);
    LightSensor* sensor = static_cast<LightSensor*>(calloc(1, sizeof(LightSensor)));
    tavo_check(sensor);
    light_sensor_data_init(&sensor->data);
    // Differs from the starting level so that a first sample at level 0 is still published.
    sensor->light_level_previous = 10;
    sensor->light_level = 0;
    sensor->event_loop = tavo_event_loop_alloc();
    sensor->timer =
        tavo_event_loop_timer_alloc(sensor->event_loop, light_sensor_sample, TavoEventLoopTimerTypePeriodic, sensor);
    sensor->pubsub = tavo_pubsub_alloc();
    tavo_record_create(RECORD_LIGHT_SENSOR_EVENTS, sensor->pubsub);
    tavo_event_loop_timer_start(sensor->timer, light_sensor_period_ms);
    sensor->sensor_alive = tavo_hal_light_sensor_init(&tavo_hal_i2c_handle_1);
    if(!sensor->sensor_alive) tavo_log_print_format(TavoLogLevelError, TAG, "Failed to initialize light sensor");
    // Set last, so that a getter finds initialised data and a finished sensor init.
    light_sensor_instance = sensor;
    tavo_event_loop_run(sensor->event_loop);
    tavo_crash("LightSensorSrv: event loop returned");
}
