// The power requests: each puts one message on the service's queue and waits until the
// service thread has handled it.
#include "power_i.h"

#include "tavo_crash.h"

namespace {

constexpr uint32_t power_charge_current_max_ma = 1500;

// Blocks the caller until the service unlocks the message's lock. The message may point at the
// caller's own locals, for input or for the answer, and this wait is what keeps them alive while
// the service uses them.
void power_call(Power* power, PowerMessage& message) {
    tavo_check(power);
    // The lock goes in before the message is queued, since the service needs it to release the
    // caller.
    message.lock = tavo_event_flag_alloc();
    tavo_check(tavo_message_queue_put(power->message_queue, &message, TavoWaitForever) == TavoStatusOk);
    tavo_api_lock_wait_unlock(message.lock);
    tavo_event_flag_free(message.lock);
}

// Zero-initialises the whole message, so lock and result stay null unless a caller fills them in.
PowerMessage power_message(PowerMessageType type) {
    PowerMessage message{};
    message.type = type;
    return message;
}

bool power_ask_bool(Power* power, PowerMessageType type) {
    bool value = false;
    PowerMessage message = power_message(type);
    message.param_bool = &value;
    power_call(power, message);
    return value;
}

} // namespace

PowerOffResult power_off(Power* power) {
    // This is a complete request of its own, so with USB present no Off message is queued.
    if(power_is_usb_connected(power)) return PowerOffUsbPresent;
    // Starts false, so the answer is PowerOffNoCharger unless the service writes true.
    bool shipping = false;
    PowerMessage message = power_message(PowerMessageTypeOff);
    message.result = &shipping;
    power_call(power, message);
    return shipping ? PowerOffShipping : PowerOffNoCharger;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage message = power_message(PowerMessageTypeReboot);
    message.reboot_mode = mode;
    power_call(power, message);
}

void power_get_info(Power* power, PowerInfo* info) {
    tavo_check(info);
    PowerMessage message = power_message(PowerMessageTypeGetInfo);
    message.power_info = info;
    power_call(power, message);
}

bool power_is_usb_connected(Power* power) {
    return power_ask_bool(power, PowerMessageTypeIsUsbConnected);
}

bool power_is_battery_ready(Power* power) {
    return power_ask_bool(power, PowerMessageTypeIsBatteryReady);
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage message = power_message(PowerMessageTypeChargeEnable);
    // Here param_bool carries input, while power_ask_bool uses the same field to receive the
    // answer.
    message.param_bool = &enable;
    power_call(power, message);
}

void power_set_charge_current(Power* power, uint32_t current_ma) {
    // A larger value fails the check instead of being clamped, so callers must test user input
    // first. The limit also keeps the cast to int32_t lossless.
    tavo_check(current_ma <= power_charge_current_max_ma);
    int32_t value = int32_t(current_ma);
    PowerMessage message = power_message(PowerMessageTypeSetChargeCurrent);
    message.param_int = &value;
    power_call(power, message);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    tavo_check(info);
    PowerMessage message = power_message(PowerMessageTypePdGetInfo);
    message.pd_info = info;
    power_call(power, message);
}

bool power_set_pd_mode(Power* power, uint32_t voltage_mv) {
    bool offered = false;
    PowerMessage message = power_message(PowerMessageTypePdRequest);
    message.pd_mode.voltage = voltage_mv;
    message.result = &offered;
    power_call(power, message);
    return offered;
}

// Bypasses power_call and leaves the lock null, so it returns once the message is queued, without
// waiting for it to be handled. A full queue still blocks it.
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    tavo_check(power);
    PowerMessage message = power_message(PowerMessageTypeUsbPdUpdate);
    message.pd_mode.voltage = voltage_mv;
    message.pd_mode.current = current_ma;
    tavo_check(tavo_message_queue_put(power->message_queue, &message, TavoWaitForever) == TavoStatusOk);
}
