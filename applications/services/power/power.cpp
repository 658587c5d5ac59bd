// The power service: the charger on I2C1, the battery snapshot and its states, power events,
// reboots and ship mode, and the USB-PD engine's events, all on "PowerSrv". A charger that is
// absent or stops answering is skipped and probed again, less often the longer it stays silent;
// the device keeps running.
#include "power_i.h"

#include <cstdlib>

#include "bq25798.h"
#include "tavo_crash.h"
#include "tavo_hal.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_hal_power.h"
#include "tavo_hal_resources.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"

#define TAG "Power"

namespace {

constexpr uint32_t power_update_interval_ms = 1000;
constexpr uint32_t power_message_count = 4;
constexpr uint32_t power_charge_voltage_limit_mv = 4200;
// A filtered voltage below this, such as the 0 after start, is replaced by the next reading
// instead of being averaged with it.
constexpr float power_filter_start_mv = 2500.0F;
constexpr uint32_t power_pd_default_mv = 5000;
constexpr uint32_t power_pd_high_mv = 9000;
// Time left for the charger to cut the power before the reboot counts as failed.
constexpr uint32_t power_hardware_reset_wait_ms = 100;
constexpr uint32_t power_pd_max_mv = 20000;
// Probe intervals of a silent charger, in periodic updates: 1, 2, 4 ... up to 16.
constexpr uint8_t power_charger_retry_max = 16;

TavoHalI2cBusHandle* const power_i2c = &tavo_hal_i2c_handle_1;

// Holds the I2C bus for one scope, so each early return releases it as well. Functions that open a
// guard are not called from code that already holds one.
class PowerI2cGuard {
public:
    PowerI2cGuard() { tavo_hal_i2c_acquire(power_i2c); }
    ~PowerI2cGuard() { tavo_hal_i2c_release(power_i2c); }
    PowerI2cGuard(const PowerI2cGuard&) = delete;
    PowerI2cGuard& operator=(const PowerI2cGuard&) = delete;
};

void power_publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    tavo_pubsub_publish(power->event_pubsub, &event);
}

// Used when the charger falls silent; a wait of 1 means that the very next periodic update probes.
void power_charger_schedule_first_retry(Power* power) {
    power->charger_retry.interval = 1;
    power->charger_retry.wait = 1;
}

// The first failed transfer takes the charger out of use until a probe finds it again; the log
// says so once.
bool power_charger_ok(Power* power, bool transferred) {
    // Every result of a transfer made in normal use passes through here. Only the change from
    // alive to silent logs and schedules a probe, so later failures in the same call neither
    // repeat the message nor restart the wait.
    if(!transferred && power->state.charger_alive) {
        power->state.charger_alive = false;
        power_charger_schedule_first_retry(power);
        TAVO_LOG_E(TAG, "Charger does not answer, retrying");
    }
    // A transfer that worked still gives false while the charger is marked silent; only
    // power_charger_retry or the setup marks it alive.
    return transferred && power->state.charger_alive;
}

// What the chip forgets on a reset or a power loss: our configuration, limits and switch.
bool power_configure_charger(Power* power) {
    // The chain stops at the first failed transfer. The reset comes first because it would wipe
    // the settings written after it. Limits and switch come from Power, so changes requested while
    // the chip was silent take effect here.
    return bq25798_reset(power_i2c) && bq25798_set_cfg(power_i2c) &&
           bq25798_set_charge_current_limit(power_i2c, uint16_t(power->charger_current_limit)) &&
           bq25798_set_charge_voltage_limit(power_i2c, power_charge_voltage_limit_mv) &&
           bq25798_charge_enable(power_i2c, power->charger_enabled) &&
           bq25798_set_input_current_limit(power_i2c, uint16_t(power->input_current_limit));
}

// True once the silent charger answered a probe and took its configuration again.
bool power_charger_retry(Power* power) {
    // Counts periodic updates, not time. After a failure at interval 2 the wait is 2: the next
    // update only counts down, and the one after it probes.
    if(--power->charger_retry.wait > 0) return false;
    bool answered = false;
    {
        // The guard has its own block so that the bus is free again before the bookkeeping and
        // logging.
        PowerI2cGuard guard;
        answered = bq25798_init(power_i2c) && power_configure_charger(power);
    }
    if(!answered) {
        // Starting from 1 the interval goes 2, 4, 8, 16 and then stays, since 32 is cut to 16.
        // With updates every 1000 ms that is about one probe in 16 s. The largest product, 32,
        // fits uint8_t.
        const uint8_t doubled = uint8_t(power->charger_retry.interval * 2);
        power->charger_retry.interval = doubled < power_charger_retry_max ? doubled : power_charger_retry_max;
        power->charger_retry.wait = power->charger_retry.interval;
        return false;
    }
    power->state.charger_alive = true;
    TAVO_LOG_I(TAG, "Charger answers again");
    return true;
}

// Called from both the interrupt and the periodic update; whichever sees a change first publishes
// it, and the equality test keeps the other from repeating it.
void power_set_usb_connected(Power* power, bool connected) {
    if(power->state.usb_connected == connected) return;
    power->state.usb_connected = connected;
    power_publish(power, PowerEventUsbConnectionStateUpdate);
}

// A silent charger is skipped without losing the limit: it is already in Power, and
// power_configure_charger writes it after the next successful probe. Takes the bus itself.
void power_write_input_limit(Power* power) {
    if(!power->state.charger_alive) return;
    PowerI2cGuard guard;
    power_charger_ok(power, bq25798_set_input_current_limit(power_i2c, uint16_t(power->input_current_limit)));
}

bool power_chg_stat_is_charging(uint8_t chg) {
    return chg == Bq25798ChargerStatusChargeStatTrickle || chg == Bq25798ChargerStatusChargeStatPre ||
           chg == Bq25798ChargerStatusChargeStatFast || chg == Bq25798ChargerStatusChargeStatTaper ||
           chg == Bq25798ChargerStatusChargeStatTopOff;
}

// Unlike the charging test, this leaves out trickle and pre-charge and accepts termination, so a
// full battery allows PD while a deeply discharged one has to reach fast charge first.
bool power_chg_stat_starts_pd(uint8_t chg) {
    return chg == Bq25798ChargerStatusChargeStatFast || chg == Bq25798ChargerStatusChargeStatTaper ||
           chg == Bq25798ChargerStatusChargeStatTopOff || chg == Bq25798ChargerStatusChargeStatTermination;
}

// Turns a state change into a pair of events. Both tables are indexed by PowerBatteryState, so
// their order must follow that enum. The old state is passed on because the next one depends on it
// as well as on voltage and charging.
void power_battery_state_update(Power* power, uint32_t voltage_mv, bool is_charging) {
    static constexpr PowerEventType stop[] = {PowerEventBatteryNormalStop, PowerEventBatteryLowStop,
                                              PowerEventBatteryCriticalStop};
    static constexpr PowerEventType start[] = {PowerEventBatteryNormalStart, PowerEventBatteryLowStart,
                                               PowerEventBatteryCriticalStart};
    const PowerBatteryState old_state = power->battery_state;
    const PowerBatteryState new_state = power_battery_state_next(old_state, voltage_mv, is_charging);
    if(new_state == old_state) return;
    TAVO_LOG_D(TAG, "Battery state transition: %s -> %s", power_battery_state_name(old_state),
               power_battery_state_name(new_state));
    // The stop event goes out while battery_state still holds the old state, the start event once
    // it holds the new one.
    power_publish(power, stop[old_state]);
    power->battery_state = new_state;
    power_publish(power, start[new_state]);
}

// Publishes only on a change. battery_ready also gates PD requests in power_do_pd_request, so it
// is updated before the event goes out.
void power_battery_presence(Power* power, bool present) {
    if(!power->state.battery_ready && present) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        TAVO_LOG_I(TAG, "Battery is ready");
    } else if(power->state.battery_ready && !present) {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        TAVO_LOG_I(TAG, "Battery is not present");
    }
}

// Reads status, faults and ADC values under one hold of the bus. On false the outputs may be
// partly filled and must not be used; the debug copies in info are then left as they were.
bool power_read_charger(Power* power, Bq25798ChargerStatus* status, Bq25798AdcValues* adc) {
    PowerI2cGuard guard;
    Bq25798ChargerFault fault{};
    const bool ok = bq25798_get_charger_status(power_i2c, status) && bq25798_get_charger_fault(power_i2c, &fault) &&
                    bq25798_get_adc_values(power_i2c, adc);
    if(!power_charger_ok(power, ok)) return false;
    for(size_t i = 0; i < sizeof(status->data); i++) power->info.debug.charger_status[i] = status->data[i];
    for(size_t i = 0; i < sizeof(fault.data); i++) power->info.debug.charger_fault[i] = fault.data[i];
    return true;
}

// The flag is set before the engine starts, so an update reported during the start already counts
// as PD running. It also keeps power_update from starting the engine a second time.
void power_start_pd(Power* power) {
    TAVO_LOG_I(TAG, "Initializing USB PD");
    power->state.pd_initialized = true;
    power_usb_pd_start(power->usb_pd);
}

void power_on_tick(void* context) {
    power_update(static_cast<Power*>(context));
}

// Runs in interrupt context, where I2C transfers have no place, so it only signals the semaphore;
// power_on_charger_interrupt does the work on the service's thread.
void power_on_charger_interrupt_isr(void* context) {
    tavo_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

// The index is the bit number in the flags word. Null marks a bit without a name, including bits
// 29 to 31, which the initialiser leaves out.
constexpr const char* power_flag_names[32] = {
    "\tVbus present", "\tAC1 present", "\tAC2 present", "\tPower good", "\tPoor source", "\tWatchdog",
    "\tVindpm Votg", "\tIindpm Iotg", "\tBC1.2 done", "\tVbat present", "\tThermal regulation", nullptr,
    "\tVbus status", nullptr, "\tICO status", "\tCharge status", "\tTop off timer", "\tPre charge timer",
    "\tTrickle charge timer", "\tFast charge timer", "\tVsys min regulation", "\tADC done", "\tDP DM done",
    nullptr, "\tThermal shutdown", "\tThermal warm", "\tThermal cool", "\tThermal cold", "\tVbat OTG low",
};

void power_log_flags(uint32_t flags) {
    TAVO_LOG_D(TAG, "Charger Interrupt flags: %08lX", static_cast<unsigned long>(flags));
    for(uint32_t bit = 0; bit < 32; bit++) {
        // Flags 00000201 have bits 0 and 9 set and log "Vbus present" and "Vbat present". Set bits
        // without a name show only in the hexadecimal line above.
        if((flags & (1U << bit)) && power_flag_names[bit]) TAVO_LOG_D(TAG, "%s", power_flag_names[bit]);
    }
}

void power_on_charger_interrupt(void* object, void* context) {
    (void)object;
    Power* power = static_cast<Power*>(context);
    // Taken before the alive test below; otherwise an interrupt from a charger marked silent would
    // leave the semaphore signalled and the event pending.
    tavo_check(tavo_semaphore_acquire(power->gpio_semaphore, 0) == TavoStatusOk);
    if(!power->state.charger_alive) return;
    PowerI2cGuard guard;
    uint32_t flags = 0;
    Bq25798ChargerStatus status{};
    // Flags and status are read together: the flags say what changed, the status what it is now. A
    // failed read ends the handling, and the periodic update takes over with its probes.
    if(!power_charger_ok(power, bq25798_get_charger_irq_flags(power_i2c, &flags) &&
                                    bq25798_get_charger_status(power_i2c, &status))) {
        return;
    }
    power_log_flags(flags);
    if(flags & Bq25798ChargerFlagVbusPresent) {
        // A new input starts at the chip's default limit.
        if(status.vbus_present) {
            // Written directly instead of through power_write_input_limit, because the bus is
            // already held here.
            power_charger_ok(power, bq25798_set_input_current_limit(power_i2c, uint16_t(power->input_current_limit)));
        }
        power_set_usb_connected(power, status.vbus_present);
    }
    // Switches the converter on at each handled interrupt; power_update reads the values it
    // produces. If the transfer above failed, this result cannot mark the charger alive again.
    power_charger_ok(power, bq25798_adc_enable(power_i2c, true));
}

void power_log_capabilities(const PowerUsbPdCapability& caps) {
    TAVO_LOG_I(TAG, "PD Capabilities: %u (default %.3fA)", unsigned(caps.cap_number),
               double(caps.passive_mode_current) / 1000.0);
    // Bounded by the array as well as by the reported count, so a count above
    // POWER_PD_CAPABILITIES_MAX cannot read past the end.
    for(uint8_t i = 0; i < caps.cap_number && i < POWER_PD_CAPABILITIES_MAX; i++) {
        const PowerPdCapability& c = caps.cap[i];
        if(c.is_fixed) {
            TAVO_LOG_I(TAG, "[%u] fixed %.3fV %.3fA", unsigned(c.pdo_id), double(c.voltage_max) / 1000.0,
                       double(c.current_max) / 1000.0);
        } else {
            TAVO_LOG_I(TAG, "[%u] PPS %.3f-%.3fV %.3fA", unsigned(c.pdo_id), double(c.voltage_min) / 1000.0,
                       double(c.voltage_max) / 1000.0, double(c.current_max) / 1000.0);
        }
    }
}

// Takes over a new PD state: copies the engine's capabilities into pd_info, which answers info
// requests and voltage checks, then applies the current to the charger's input limit. Runs on the
// service's thread, from the engine's callback or from a queued message.
void power_on_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    TAVO_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", double(voltage_mv) / 1000.0, double(current_ma) / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    power_log_capabilities(caps);
    PowerPdInfo& info = power->pd_info;
    info.voltage_set = voltage_mv;
    info.current_max = current_ma;
    info.cc_line = caps.cc_line;
    info.cap_id = caps.cap_id_current;
    info.passive_mode_current = caps.passive_mode_current;
    info.cap_number = caps.cap_number;
    for(size_t i = 0; i < POWER_PD_CAPABILITIES_MAX; i++) info.cap[i] = caps.cap[i];
    // With PD running, a source at 5000 mV that lists more than one capability is asked for 9000
    // mV. With a single capability there is nothing higher to ask for, so the voltage stays.
    if(voltage_mv == power_pd_default_mv && caps.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, power_pd_high_mv, 0);
    }
    // Stored before the write, so a silent charger gets the limit when it is configured again.
    power->input_current_limit = current_ma;
    power_write_input_limit(power);
}

// The engine runs on this thread: queueing to ourselves could wait forever on a full queue.
void power_on_usb_pd_update_thunk(uint32_t voltage_mv, uint32_t current_ma, void* context) {
    power_on_pd_update(static_cast<Power*>(context), voltage_mv, current_ma);
}

// The chip is asked even while marked silent: it may be back before the next probe.
bool power_switch_charger(Bq25798PowerSwitch power_switch) {
    PowerI2cGuard guard;
    return bq25798_power_switch(power_i2c, power_switch);
}

// Without a charger to cut the system power, the microcontroller resets itself.
__attribute__((noreturn)) void power_reboot_hardware() {
    // True means only that the command was transferred; the power goes shortly afterwards, hence
    // the wait below. If the code still runs after it, the crash keeps the promise not to return.
    if(!power_switch_charger(Bq25798PowerReset)) {
        TAVO_LOG_E(TAG, "No charger for a hardware reboot, resetting the microcontroller");
        tavo_hal_power_reset();
    }
    tavo_delay_ms(power_hardware_reset_wait_ms);
    tavo_crash("Should never happen");
}

// Modes that restart this microcontroller do not come back, which is why their cases have no
// break. The two that reset only the 917 return, and the waiting caller is then released. A value
// outside the enum reaches the crash.
void power_do_reboot(PowerRebootMode mode) {
    switch(mode) {
    case PowerRebootHardware:
        power_reboot_hardware();
    case PowerRebootNormal:
        // The 917 has to be reset first, because the next call ends this program.
        tavo_hal_power_reset_917(false);
        tavo_hal_power_reset();
    case PowerRebootNormalU5:
        tavo_hal_power_reset();
    case PowerRebootNormal917:
        tavo_hal_power_reset_917(false);
        return;
    case PowerRebootDfuU5:
        tavo_hal_deinit_early();
        tavo_hal_cortex_jump(TavoHalCortexJumpDFU);
    case PowerRebootDfu917:
        tavo_hal_power_reset_917(true);
        return;
    }
    tavo_crash("Unknown reboot mode");
}

// Returns whether the charger took the command. Without one there is no fallback as there is for a
// reboot: the device stays on and the caller gets false.
bool power_do_off() {
    if(power_switch_charger(Bq25798PowerOff)) return true;
    TAVO_LOG_E(TAG, "No charger for ship mode");
    return false;
}

// The wish is stored before the alive test, so a request made while the charger is silent still
// succeeds and is applied by power_configure_charger after the next probe that answers.
void power_do_charge_enable(Power* power, bool enable) {
    power->charger_enabled = enable;
    if(!power->state.charger_alive) return;
    PowerI2cGuard guard;
    power_charger_ok(power, bq25798_charge_enable(power_i2c, enable));
}

// As with the charge switch, the stored limit outlives a silent charger. The next completed
// periodic update also copies it to info.charge_ilim_battery.
void power_do_set_charge_current(Power* power, uint32_t current_ma) {
    power->charger_current_limit = current_ma;
    if(!power->state.charger_alive) return;
    PowerI2cGuard guard;
    power_charger_ok(power, bq25798_set_charge_current_limit(power_i2c, uint16_t(current_ma)));
}

// The sink's own two voltages, or one the attached source offers.
bool power_pd_voltage_offered(const PowerPdInfo& pd, uint32_t voltage_mv) {
    // These two pass even with no source attached and an empty capability list.
    if(voltage_mv == power_pd_default_mv || voltage_mv == power_pd_high_mv) return true;
    if(voltage_mv == 0 || voltage_mv > power_pd_max_mv) return false;
    for(uint8_t i = 0; i < pd.cap_number && i < POWER_PD_CAPABILITIES_MAX; i++) {
        // Both ends belong to the range: an entry from 3300 to 11000 mV accepts 3300, 9500 and
        // 11000, but not 11001.
        if(pd.cap[i].voltage_min <= voltage_mv && voltage_mv <= pd.cap[i].voltage_max) return true;
    }
    return false;
}

// False for a voltage that is not offered; an offered one is asked for only once PD runs.
bool power_do_pd_request(Power* power, uint32_t voltage_mv) {
    if(!power_pd_voltage_offered(power->pd_info, voltage_mv)) {
        TAVO_LOG_W(TAG, "PD mode %lu mV offered by neither this sink nor the source",
                   static_cast<unsigned long>(voltage_mv));
        return false;
    }
    // Otherwise nothing is sent or remembered, and the result is still true because it only
    // reports that the voltage is acceptable.
    if(power->state.battery_ready && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, voltage_mv, 0);
    }
    return true;
}

// Answers go through pointers the sender supplied, so its variables must stay valid until the lock
// opens. Requests for information return the last snapshot without touching the bus; while the
// charger is silent that snapshot grows old.
void power_handle(Power* power, const PowerMessage& message) {
    switch(message.type) {
    case PowerMessageTypeOff:
        *message.result = power_do_off();
        break;
    case PowerMessageTypeReboot:
        power_do_reboot(message.reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        *message.power_info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        *message.param_bool = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        *message.param_bool = power->state.battery_ready;
        break;
    // Here param_bool is an input read from the sender's variable, while the two queries above
    // write to it.
    case PowerMessageTypeChargeEnable:
        power_do_charge_enable(power, *message.param_bool);
        break;
    case PowerMessageTypeSetChargeCurrent:
        power_do_set_charge_current(power, uint32_t(*message.param_int));
        break;
    case PowerMessageTypePdGetInfo:
        *message.pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        *message.result = power_do_pd_request(power, message.pd_mode.voltage);
        break;
    case PowerMessageTypeUsbPdUpdate:
        power_on_pd_update(power, message.pd_mode.voltage, message.pd_mode.current);
        break;
    default:
        tavo_crash("Unknown power message");
    }
}

} // namespace

// Builds the object and its event sources but does not touch the charger; power_setup_charger does
// that. A phy replaces the PD engine's default one. Calloc leaves the charger marked silent, the
// battery absent and the filtered voltage at 0.
Power* power_alloc(const PowerUsbPdPhy* phy, void* phy_context) {
    Power* power = static_cast<Power*>(calloc(1, sizeof(Power)));
    power->event_loop = tavo_event_loop_alloc();
    power->gpio_semaphore = tavo_semaphore_alloc(1, 0);
    power->message_queue = tavo_message_queue_alloc(power_message_count, sizeof(PowerMessage));
    tavo_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, TavoEventLoopEventIn,
                                            power_message_handler, power);
    TavoMessageQueue* pd_queue = nullptr;
    // The engine creates its own queue and returns it through pd_queue. That queue is subscribed
    // to the same loop, so the engine and the service share one thread and Power needs no locking
    // between them.
    power->usb_pd = phy ? power_usb_pd_alloc_with_phy(&pd_queue, phy, phy_context) : power_usb_pd_alloc(&pd_queue);
    power_usb_pd_set_update_callback(power->usb_pd, power_on_usb_pd_update_thunk, power);
    tavo_event_loop_subscribe_message_queue(power->event_loop, pd_queue, TavoEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    tavo_event_loop_tick_set(power->event_loop, power_update_interval_ms, power_on_tick, power);
    power->event_pubsub = tavo_pubsub_alloc();
    // Starting limits in mA. PD updates replace the input limit and a charge current message the
    // other; both are kept here because the chip loses them on a reset.
    power->input_current_limit = 500;
    power->charger_current_limit = 1500;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    return power;
}

// Runs once before the loop. Whatever the charger does, it ends with a usable state: without an
// answer, USB and battery count as absent and the periodic update begins to probe.
void power_setup_charger(Power* power) {
    TAVO_LOG_I(TAG, "Configuring interrupt source");
    // The loop subscribes before the pin is armed, so the first edge already has a handler waiting
    // for its signal.
    tavo_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, TavoEventLoopEventIn,
                                        power_on_charger_interrupt, power);
    tavo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    tavo_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_on_charger_interrupt_isr, power);

    TAVO_LOG_I(TAG, "Initializing charger");
    PowerI2cGuard guard;
    power->state.charger_alive = bq25798_init(power_i2c);
    if(power->state.charger_alive) {
        TAVO_LOG_I(TAG, "Charger is ready");
        power_charger_ok(power, bq25798_reset(power_i2c) && bq25798_set_cfg(power_i2c));
    } else {
        TAVO_LOG_E(TAG, "Charger is absent");
        // Scheduled by hand, because power_charger_ok schedules only when a charger that was alive
        // falls silent, and this one never was.
        power_charger_schedule_first_retry(power);
    }
    Bq25798ChargerStatus status{};
    // If the reset or configuration above failed, alive is already false and the read is skipped;
    // both states below then become false.
    const bool read = power->state.charger_alive && power_charger_ok(power, bq25798_get_charger_status(power_i2c, &status));
    power->state.usb_connected = read && status.vbus_present;
    power->state.battery_ready = read && status.vbat_present_stat;
    if(power->state.battery_ready) {
        power_publish(power, PowerEventBatteryPresent);
        TAVO_LOG_I(TAG, "Battery is present");
    } else {
        power_publish(power, PowerEventBatteryNotPresent);
        TAVO_LOG_I(TAG, "Battery is not present");
    }
    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;
    if(power->state.charger_alive) {
        power_charger_ok(power, bq25798_set_charge_current_limit(power_i2c, uint16_t(power->charger_current_limit)) &&
                                    bq25798_set_charge_voltage_limit(power_i2c, power_charge_voltage_limit_mv));
    }
}

// The periodic step: probe if silent, read the chip, refresh the snapshot and publish what
// changed. A charger that answers its probe is read in the same call. When there is nothing to
// read it returns early, so the snapshot keeps its last values and no event follows.
void power_update(Power* power) {
    if(!power->state.charger_alive && !power_charger_retry(power)) return;
    Bq25798ChargerStatus status{};
    Bq25798AdcValues adc{};
    if(!power_read_charger(power, &status, &adc)) return;
    PowerInfo& info = power->info;
    power_battery_presence(power, status.vbat_present_stat);
    power_set_usb_connected(power, status.vbus_present);

    const float raw = float(adc.bat_v);
    // Smooths by a tenth per update: 4000 mV filtered and 3900 mV read give 3990. The first
    // reading is taken whole, as averaging it with 0 would make the battery look empty for many
    // updates.
    info.voltage_battery = info.voltage_battery < power_filter_start_mv ? raw
                                                                        : 0.9F * info.voltage_battery + 0.1F * raw;
    const bool charging = power_chg_stat_is_charging(status.chg_stat);
    // The snapshot is changed before the event is published, here and for the charge level below.
    if(charging != info.is_charging) {
        info.is_charging = charging;
        power_publish(power, PowerEventChargingStateUpdate);
    }
    info.is_full_charged = status.chg_stat == Bq25798ChargerStatusChargeStatTermination;
    info.current_battery = adc.bat_i;
    info.current_usb = adc.usb_i;
    info.voltage_usb = float(adc.usb_v);
    info.temperature_charger = adc.temp_charger;
    info.temperature_battery = adc.temp_bat_pct;
    // The level follows the filtered voltage, so a noisy reading raises no event.
    const uint8_t charge = power_get_battery_charge(uint32_t(info.voltage_battery), info.current_battery, charging);
    if(charge != info.charge) {
        info.charge = charge;
        power_publish(power, PowerEventChargeAmountUpdate);
    }
    // These three report the requested settings held in Power; they are not read back from the
    // chip.
    info.charge_ilim_usb = power->input_current_limit;
    info.charge_ilim_battery = power->charger_current_limit;
    info.charge_enabled = power->charger_enabled;

    // Starts PD once, the first time the charge status allows it. Until then power_do_pd_request
    // accepts voltages without passing them to the engine.
    if(power_chg_stat_starts_pd(status.chg_stat) && !power->state.pd_initialized) power_start_pd(power);
    // Uses the filtered voltage, so a single low reading moves the state much less: a drop of 300
    // mV for one update counts as 30.
    power_battery_state_update(power, uint32_t(info.voltage_battery), charging);
}

// Handles one message per wake-up and simply returns when the queue turns out empty.
void power_message_handler(void* object, void* context) {
    Power* power = static_cast<Power*>(context);
    PowerMessage message;
    if(tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &message, 0) != TavoStatusOk) return;
    power_handle(power, message);
    // Opened only after power_handle has written its answers, as the sender reads them as soon as
    // it wakes. A message without a lock has nobody waiting.
    if(message.lock) tavo_api_lock_unlock(message.lock);
}

// The record comes after the setup, so whoever opens it finds the charger state already
// determined. Messages are handled once the loop runs, and the loop is not expected to return.
int32_t power_srv_app(void* context) {
    (void)context;
    Power* power = power_alloc(nullptr, nullptr);
    power_setup_charger(power);
    tavo_record_create(POWER_RECORD, power);
    TAVO_LOG_I(TAG, "Running event loop");
    tavo_event_loop_run(power->event_loop);
    tavo_crash("Power service stopped");
}

// Hands out the pubsub itself, which the service keeps; it is set once in power_alloc, so reading
// it needs no message to the service's thread.
TavoPubSub* power_get_pubsub(Power* power) {
    tavo_check(power);
    return power->event_pubsub;
}
