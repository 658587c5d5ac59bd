/* The power service: charger and battery, power events, reboots and power-off, and the USB
 * Power Delivery sink. Clients reach it only through the calls below on the record "power". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tavo_pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_RECORD "power"
#define POWER_PD_CAPABILITIES_MAX 7

typedef struct Power Power;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;              /* percent 0..100 */
    int32_t current_battery;     /* mA, negative when discharging */
    uint32_t current_usb;        /* mA */
    float voltage_battery;       /* mV, filtered */
    float voltage_usb;           /* mV */
    float temperature_charger;   /* the charger's die, °C */
    float temperature_battery;   /* TS as percent of the charger's reference */
    uint32_t charge_ilim_usb;    /* mA, input current limit */
    uint32_t charge_ilim_battery; /* mA, charge current limit */
    struct {
        uint8_t charger_status[5];
        uint8_t charger_fault[2];
    } debug;
} PowerInfo;

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA */
    uint8_t pdo_id;       /* position in the source's list, from 1 */
    bool is_fixed;        /* fixed supply, else programmable */
} PowerPdCapability;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line; /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id;  /* PDO position of the accepted contract, 0 none */
    uint32_t voltage_set;          /* mV */
    uint32_t current_max;          /* mA */
    uint32_t passive_mode_current; /* mA, advertised by the source's pull-up */
    PowerPdCapability cap[POWER_PD_CAPABILITIES_MAX];
} PowerPdInfo;

typedef enum : uint8_t {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
    PowerOffShipping = 0,   /* the charger cuts the battery off: the device goes dark */
    PowerOffUsbPresent = 1, /* refused while USB power is present */
    PowerOffNoCharger = 2,  /* the charger did not take the command; the device stays on */
} PowerOffResult;

int32_t power_srv_app(void* context);

TavoPubSub* power_get_pubsub(Power* power);

/* Requests; each blocks until the service has handled it. */
PowerOffResult power_off(Power* power);
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
void power_set_charge_current(Power* power, uint32_t current_ma); /* at most 1500 */
void power_get_pd_info(Power* power, PowerPdInfo* info);
/* False, with a log line, for a voltage neither the sink (5000, 9000 mV) nor the attached
 * source offers; an offered one is asked for once USB PD runs. */
bool power_set_pd_mode(Power* power, uint32_t voltage_mv);

/* From the PD engine: the available input changed. */
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);

/* Battery arithmetic. */
float power_get_temperature_battery_celsius(float ts_percent);
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);
const char* power_battery_state_name(PowerBatteryState state);
/* The state after one update with filtered voltage `voltage_mv`. */
PowerBatteryState power_battery_state_next(PowerBatteryState state, uint32_t voltage_mv, bool is_charging);

#ifdef __cplusplus
}
#endif
