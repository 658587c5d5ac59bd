/* The four GATT services: device information, the battery with its notifier "BatTest", and the
 * two serial-port services, whose values the coprocessor's GATT server holds. */
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "ble_service.h"
#include "power.h"
#include "tavo_crash.h"
#include "tavo_hal_info.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_thread.h"

#define TAG "BleServices"

namespace {

// ---- device information

constexpr BleCharacteristicDescriptor device_info_chars[] = {
    {0, 0, 0, "Serial Number"},
    {1, 0, 0, "Hardware Revision"},
    {2, 0, 0, "Software Revision"},
};

// Each text is bounded so that all three fit one frame; of the commit only its short hash.
constexpr struct {
    const char* key;
    size_t max_length;
} device_info_keys[] = {
    {"u5_hardware_uid", 24},
    {"u5_firmware_target", 16},
    {"u5_firmware_commit", 8},
};
static_assert(std::size(device_info_keys) == std::size(device_info_chars));

struct BleDeviceInfoValues {
    char text[std::size(device_info_keys)][25];
};

void ble_device_info_collect(const char* key, const char* value, bool, void* context) {
    BleDeviceInfoValues* values = static_cast<BleDeviceInfoValues*>(context);
    for(size_t i = 0; i < std::size(device_info_keys); i++) {
        if(strcmp(key, device_info_keys[i].key) != 0) continue;
        const size_t length = strnlen(value, device_info_keys[i].max_length);
        memcpy(values->text[i], value, length);
        values->text[i][length] = '\0';
    }
}

bool ble_device_info_init(BleServiceObject* service, BleServiceState) {
    BleDeviceInfoValues values = {};
    tavo_hal_info_get(ble_device_info_collect, '_', &values);
    for(size_t i = 0; i < std::size(device_info_keys); i++) {
        const size_t length = strlen(values.text[i]);
        if(length == 0) {
            TAVO_LOG_E(TAG, "No value for %s", device_info_chars[i].name);
            return false;
        }
        BleCharacteristicObject* characteristic = ble_service_get_char(service, device_info_chars[i].intercom_index);
        if(!ble_characteristic_set_data(characteristic, values.text[i], static_cast<uint8_t>(length))) return false;
    }
    return true;
}

// ---- battery

constexpr uint16_t battery_level_index = 0;
constexpr uint16_t battery_status_index = 1;
constexpr uint32_t battery_notifier_flag = 1;

constexpr BleCharacteristicDescriptor battery_chars[] = {
    {battery_level_index, 1, 0, "Battery Level"},
    {battery_status_index, 3, 0, "Battery Status"},
};

// The power state of the Battery Level Status characteristic, bit fields from bit 0.
struct BatteryPowerState {
    uint16_t battery_present : 1;
    uint16_t wired_source_present : 2;
    uint16_t wireless_source_present : 2;
    uint16_t battery_charge_state : 2;
    uint16_t battery_charge_level : 2;
    uint16_t charging_type : 3;
    uint16_t charging_fault_reason : 3;
    uint16_t rfu : 1;
};
static_assert(sizeof(BatteryPowerState) == 2);

constexpr uint16_t battery_charge_state_charging = 1;
constexpr uint16_t battery_charge_state_discharging = 2;
constexpr uint16_t battery_charge_level_good = 1;
constexpr uint16_t battery_charging_type_constant_current = 2;

struct BleBatteryContext {
    Power* power;
    TavoThread* thr;
};

// Everything is computed afresh from the power service, so no event can leave a stale field.
bool ble_battery_set_values(BleServiceObject* service, const PowerInfo& info, bool present) {
    BatteryPowerState state = {};
    state.battery_present = present ? 1 : 0;
    state.wired_source_present = info.is_charging ? 1 : 0;
    state.battery_charge_state = info.is_charging ? battery_charge_state_charging : battery_charge_state_discharging;
    state.battery_charge_level = battery_charge_level_good;
    state.charging_type = battery_charging_type_constant_current;
    uint16_t bits = 0;
    memcpy(&bits, &state, sizeof bits);
    const uint8_t status[3] = {0, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
    return ble_characteristic_set_data(ble_service_get_char(service, battery_level_index), &info.charge, 1) &&
           ble_characteristic_set_data(ble_service_get_char(service, battery_status_index), status, sizeof status);
}

int32_t ble_battery_notifier(void* context) {
    BleServiceObject* service = static_cast<BleServiceObject*>(context);
    BleBatteryContext* battery = static_cast<BleBatteryContext*>(service->data_context);
    for(;;) {
        tavo_thread_flags_wait(battery_notifier_flag, TavoFlagWaitAny, TavoWaitForever);
        // Asked before the lock is taken: the power service never waits for this thread.
        PowerInfo info;
        power_get_info(battery->power, &info);
        const bool present = power_is_battery_ready(battery->power);
        if(!ble_service_lock(service)) continue;
        if(ble_battery_set_values(service, info, present)) {
            ble_service_notify(service, battery_level_index);
            ble_service_notify(service, battery_status_index);
        }
        ble_service_unlock(service);
    }
}

// In the power service's thread: only wakes the notifier, which reads the state itself, so
// events that come together are not lost and nothing here waits.
void ble_battery_on_power_event(const void*, void* context) {
    BleBatteryContext* battery = static_cast<BleBatteryContext*>(context);
    tavo_thread_flags_set(tavo_thread_get_id(battery->thr), battery_notifier_flag);
}

bool ble_battery_init(BleServiceObject* service, BleServiceState) {
    BleBatteryContext* battery = static_cast<BleBatteryContext*>(service->data_context);
    if(!battery) {
        battery = static_cast<BleBatteryContext*>(calloc(1, sizeof(BleBatteryContext)));
        battery->power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
        service->data_context = battery;
    }
    PowerInfo info;
    power_get_info(battery->power, &info);
    if(!ble_battery_set_values(service, info, power_is_battery_ready(battery->power))) return false;
    // A later initialisation (the coprocessor reset its services) only renews the values.
    if(!battery->thr) {
        battery->thr = tavo_thread_alloc_ex("BatTest", 1024, ble_battery_notifier, service);
        tavo_thread_start(battery->thr);
        tavo_pubsub_subscribe(power_get_pubsub(battery->power), ble_battery_on_power_event, battery);
    }
    return true;
}

// ---- serial ports: values the coprocessor fills

constexpr BleCharacteristicDescriptor uart_chars[] = {
    {0, 5, 0, "Uart Rx"},
    {1, 5, 0, "Uart Tx"},
};

constexpr BleCharacteristicDescriptor hm10_chars[] = {
    {0, 5, 0, "HM10 Rx"},
    {1, 5, 0, "HM10 Tx"},
};

} // namespace

const BleServiceDescriptor service_config[BLE_SERVICE_COUNT] = {
    {BleServiceIndexDeviceInfo, std::size(device_info_chars), BleServiceInitMethodRemote, device_info_chars,
     "Device Information", ble_device_info_init},
    {BleServiceIndexBattery, std::size(battery_chars), BleServiceInitMethodLocal, battery_chars, "Battery Service",
     ble_battery_init},
    {BleServiceIndexUart, std::size(uart_chars), BleServiceInitMethodRemote, uart_chars, "Nordic UART", nullptr},
    {BleServiceIndexSilabsUart, std::size(hm10_chars), BleServiceInitMethodRemote, hm10_chars, "HM10 UART", nullptr},
};
