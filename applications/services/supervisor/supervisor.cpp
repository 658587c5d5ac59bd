// The supervisor's loop: the power and link callbacks only queue events; everything else, the
// storage checks and repairs included, runs in "Supervisor".
#include "supervisor.h"

#include <cstdlib>

#include "supervisor_i.h"
#include "tavo_crash.h"
#include "tavo_hal_nvm.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"

// Turns power and link notifications, timer expiries and the confirmed Ok into warnings that are
// set or cleared in the SupervisorGui, and runs the repair a storage warning offers.
// supervisor_start builds the state, subscribes, checks battery and storage once, then enters the
// event loop, where supervisor_on_message hands each queued event to supervisor_handle. The
// countdown counter belongs to that loop, while the warning state is shared with the gui thread
// and is reached through the supervisor_gui calls, which take the gui lock. The repair functions
// hold up the loop while they work and finish with a reboot.
#define TAG "Supervisor"

namespace {

constexpr uint32_t message_queue_size = 8;
constexpr uint32_t battery_low_ms = 5000;
// One tick is one second of the countdown: 30 ticks (SUPERVISOR_BATTERY_CRITICAL_TICKS) of 1000 ms
// make the 30 seconds the warning text promises. Changing this period alone would make the
// displayed seconds wrong.
constexpr uint32_t battery_critical_tick_ms = 1000;
constexpr uint32_t reboot_delay_ms = 100;

// Waits as long as it takes for a free slot, so a power or link event is not dropped when all 8
// are in use. A message passed here belongs to the event from then on, and the handler frees it.
void supervisor_post(Supervisor* supervisor, SupervisorEventType type, TavoString* message = nullptr) {
    const SupervisorEvent event = {type, message};
    tavo_check(tavo_message_queue_put(supervisor->message_queue, &event, TavoWaitForever) == TavoStatusOk);
}

void supervisor_on_power(const void* message, void* context) {
    Supervisor* supervisor = static_cast<Supervisor*>(context);
    switch(static_cast<const PowerEvent*>(message)->type) {
    case PowerEventBatteryLowStart: supervisor_post(supervisor, SupervisorEventTypeBatteryLowStart); break;
    case PowerEventBatteryLowStop: supervisor_post(supervisor, SupervisorEventTypeBatteryLowStop); break;
    case PowerEventBatteryCriticalStart: supervisor_post(supervisor, SupervisorEventTypeBatteryCriticalStart); break;
    case PowerEventBatteryCriticalStop: supervisor_post(supervisor, SupervisorEventTypeBatteryCriticalStop); break;
    case PowerEventBatteryNotPresent: supervisor_post(supervisor, SupervisorEventTypeBatteryNotPresent); break;
    case PowerEventBatteryPresent: supervisor_post(supervisor, SupervisorEventTypeBatteryPresent); break;
    // Other power events raise no warning and take no queue slot.
    default: break;
    }
}

// The link's text lives only as long as the publish: the event carries a copy.
void supervisor_on_intercom(const void* message, void* context) {
    const IntercomEvent* event = static_cast<const IntercomEvent*>(message);
    // Leaving before the allocation keeps other link events from creating a string that no handler
    // would free.
    if(event->type != IntercomEventTypeError) return;
    supervisor_post(static_cast<Supervisor*>(context), SupervisorEventTypeIntercomError,
                    tavo_string_alloc_set_str(event->message ? event->message : ""));
}

// Ends the low battery notice after 5 seconds by posting the same event as a real recovery, so the
// warning goes away even if the battery is still low.
void supervisor_on_battery_low_timer(void* context) {
    supervisor_post(static_cast<Supervisor*>(context), SupervisorEventTypeBatteryLowStop);
}

// Only queues the tick; the counting happens in supervisor_tick_to_die, in order with the start
// and stop events around it.
void supervisor_on_battery_critical_timer(void* context) {
    supervisor_post(static_cast<Supervisor*>(context), SupervisorEventTypeTickToDie);
}

void supervisor_tick_to_die(Supervisor* supervisor) {
    // False until the 30th counted tick. After that it is true on each tick while the critical
    // warning is shown, so a power off that did not take effect is requested again a second later.
    if(!supervisor_gui_tick_to_die(&supervisor->gui, &supervisor->battery_critical_counter)) return;
    TAVO_LOG_I(TAG, "Battery critical timeout reached");
    if(power_off(supervisor->power) != PowerOffShipping) TAVO_LOG_E(TAG, "Power off failed");
}

// Takes over the event's string. The warning has to be added first, because
// supervisor_gui_show_intercom_error changes the label only when the link warning is the one
// shown; under a more important warning the text reaches just the log.
void supervisor_intercom_error(Supervisor* supervisor, TavoString* message) {
    const char* text = tavo_string_get_cstr(message);
    TAVO_LOG_E(TAG, "Intercom error received: %s", text);
    supervisor_gui_add_warning(&supervisor->gui, SupervisorWarningTypeIntercomError);
    supervisor_gui_show_intercom_error(&supervisor->gui, text);
    // Freed last, since text points into this string.
    tavo_string_free(message);
}

void supervisor_ok_pressed(Supervisor* supervisor) {
    TAVO_LOG_I(TAG, "OK pressed event received");
    // Looks up the warning shown now, not when the key was held, because the event may have waited
    // in the queue. SupervisorWarningTypeMax is one past the table's last row, so it must not be
    // used as an index.
    const SupervisorWarningType shown = supervisor_gui_shown(&supervisor->gui);
    if(shown == SupervisorWarningTypeMax) return;
    SupervisorOkCallback action = supervisor_warnings[shown].ok_callback;
    if(action) action(supervisor);
}

// Each start event pairs a warning with its timer, and the matching stop event undoes both. Runs
// only on the loop, one event at a time, so the steps of a case are not interleaved with another
// event.
void supervisor_handle(Supervisor* supervisor, const SupervisorEvent& event) {
    SupervisorGui* gui = &supervisor->gui;
    switch(event.type) {
    case SupervisorEventTypeBatteryCriticalStart:
        TAVO_LOG_I(TAG, "Battery critical warning received");
        supervisor_gui_add_warning(gui, SupervisorWarningTypeBatteryCritical);
        tavo_event_loop_timer_start(supervisor->battery_critical_timer, battery_critical_tick_ms);
        // Resetting after the timer start is early enough: the timer callback only queues a tick,
        // and that tick cannot be handled before this case ends. A new critical period therefore
        // counts from zero.
        supervisor->battery_critical_counter = 0;
        break;
    case SupervisorEventTypeBatteryCriticalStop:
        TAVO_LOG_I(TAG, "Clearing battery critical warning");
        tavo_event_loop_timer_stop(supervisor->battery_critical_timer);
        // A tick that was queued before the timer stopped finds the critical warning no longer
        // shown and counts nothing.
        supervisor_gui_remove_warning(gui, SupervisorWarningTypeBatteryCritical);
        break;
    case SupervisorEventTypeBatteryLowStart:
        TAVO_LOG_I(TAG, "Battery low warning received");
        supervisor_gui_add_warning(gui, SupervisorWarningTypeBatteryLow);
        // Reaches BatteryLowStop after 5000 ms unless the power service posts it sooner; the stop
        // case serves both.
        tavo_event_loop_timer_start(supervisor->battery_low_timer, battery_low_ms);
        break;
    case SupervisorEventTypeBatteryLowStop:
        TAVO_LOG_I(TAG, "Clearing battery low warning");
        tavo_event_loop_timer_stop(supervisor->battery_low_timer);
        supervisor_gui_remove_warning(gui, SupervisorWarningTypeBatteryLow);
        break;
    case SupervisorEventTypeBatteryNotPresent:
        TAVO_LOG_I(TAG, "Battery not present warning received");
        supervisor_gui_add_warning(gui, SupervisorWarningTypeBatteryNotReady);
        break;
    case SupervisorEventTypeBatteryPresent:
        TAVO_LOG_I(TAG, "Battery present event received");
        supervisor_gui_remove_warning(gui, SupervisorWarningTypeBatteryNotReady);
        break;
    case SupervisorEventTypeTickToDie: supervisor_tick_to_die(supervisor); break;
    case SupervisorEventTypeIntercomError: supervisor_intercom_error(supervisor, event.message); break;
    case SupervisorEventTypeOKPressed: supervisor_ok_pressed(supervisor); break;
    }
}

void supervisor_on_message(void* object, void* context) {
    Supervisor* supervisor = static_cast<Supervisor*>(context);
    SupervisorEvent event;
    // Empties the queue with a zero timeout, so several waiting events are handled in one call and
    // the loop gets control back as soon as none is left.
    while(tavo_message_queue_get(static_cast<TavoMessageQueue*>(object), &event, 0) == TavoStatusOk) {
        supervisor_handle(supervisor, event);
    }
}

// Chooses one storage warning from two checks; a status other than FSE_OK counts as missing. With
// "/bkp" failing and "/ext" fine, for example, it adds SupervisorWarningTypeStorageNoBackup, whose
// Ok action formats only "/bkp". Both failing leads to the action that makes the whole filesystem
// anew. Nothing here clears these warnings later: the repair reboots and the check runs again.
void supervisor_check_storage(Supervisor* supervisor) {
    const bool backup = storage_sd_status(supervisor->storage, "/bkp") == FSE_OK;
    const bool external = storage_sd_status(supervisor->storage, "/ext") == FSE_OK;
    if(!backup && !external) {
        TAVO_LOG_E(TAG, "No partitions found");
        supervisor_gui_add_warning(&supervisor->gui, SupervisorWarningTypeStorageNoPartitions);
    } else if(!backup) {
        TAVO_LOG_E(TAG, "Backup partition not found");
        supervisor_gui_add_warning(&supervisor->gui, SupervisorWarningTypeStorageNoBackup);
    } else if(!external) {
        TAVO_LOG_E(TAG, "External partition not found");
        supervisor_gui_add_warning(&supervisor->gui, SupervisorWarningTypeStorageNoExternal);
    } else {
        TAVO_LOG_I(TAG, "All partitions are OK");
    }
}

// Builds everything the callbacks rely on before any of them can run. The object is not freed, as
// subscriptions, timers and the gui keep pointers to it for as long as the service runs.
Supervisor* supervisor_alloc() {
    Supervisor* supervisor = static_cast<Supervisor*>(calloc(1, sizeof(Supervisor)));
    tavo_check(supervisor);
    supervisor->event_loop = tavo_event_loop_alloc();
    supervisor->message_queue = tavo_message_queue_alloc(message_queue_size, sizeof(SupervisorEvent));
    tavo_event_loop_subscribe_message_queue(supervisor->event_loop, supervisor->message_queue,
                                            TavoEventLoopEventIn, supervisor_on_message, supervisor);
    supervisor->battery_low_timer = tavo_event_loop_timer_alloc(
        supervisor->event_loop, supervisor_on_battery_low_timer, TavoEventLoopTimerTypeOnce, supervisor);
    supervisor->battery_critical_timer = tavo_event_loop_timer_alloc(
        supervisor->event_loop, supervisor_on_battery_critical_timer, TavoEventLoopTimerTypePeriodic, supervisor);
    supervisor->power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
    Gui* gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    supervisor->storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    supervisor->intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    // Comes after the queue is created, because the input callback registered here posts the Ok
    // confirmation to it.
    supervisor_gui_init(&supervisor->gui, gui, supervisor->message_queue);
    return supervisor;
}

// Back to the backup-SRAM defaults, then a normal reboot; does not return.
void supervisor_reset(Supervisor* supervisor) {
    tavo_hal_nvm_reset();
    TAVO_LOG_I(TAG, "Rebooting...");
    tavo_delay_ms(reboot_delay_ms);
    power_reboot(supervisor->power, PowerRebootNormal);
}

}  // namespace

// The wait text goes up before the slow call, since the loop handles no events until the call
// returns. Success or failure only changes the log: both end in the reset, and the storage check
// after the reboot shows whether a warning is still due.
void supervisor_make_filesystem(Supervisor* supervisor) {
    supervisor_gui_set_texts(&supervisor->gui, "Creating filesystem...\nPlease wait",
                             "Creating filesystem...\nPlease wait");
    TAVO_LOG_I(TAG, "Creating filesystem...");
    const FS_Error error = storage_sd_make_filesystem(supervisor->storage, "/");
    if(error != FSE_OK) {
        TAVO_LOG_E(TAG, "Failed to make filesystem: %s", storage_error_get_desc(error));
    } else {
        TAVO_LOG_I(TAG, "Filesystem was successfully created");
    }
    supervisor_reset(supervisor);
}

void supervisor_format_backup(Supervisor* supervisor) {
    supervisor_gui_set_texts(&supervisor->gui, "Formatting backup...\nPlease wait",
                             "Formatting backup partition...\nPlease wait");
    TAVO_LOG_I(TAG, "Formatting backup partition...");
    const FS_Error error = storage_sd_format(supervisor->storage, "/bkp");
    if(error != FSE_OK) {
        TAVO_LOG_E(TAG, "Failed to format backup partition: %s", storage_error_get_desc(error));
    } else {
        TAVO_LOG_I(TAG, "Backup partition formatted successfully");
    }
    supervisor_reset(supervisor);
}

void supervisor_format_external(Supervisor* supervisor) {
    supervisor_gui_set_texts(&supervisor->gui, "Formatting external...\nPlease wait",
                             "Formatting external partition...\nPlease wait");
    TAVO_LOG_I(TAG, "Formatting external partition...");
    const FS_Error error = storage_sd_format(supervisor->storage, "/ext");
    if(error != FSE_OK) {
        TAVO_LOG_E(TAG, "Failed to format external partition: %s", storage_error_get_desc(error));
    } else {
        TAVO_LOG_I(TAG, "External partition formatted successfully");
    }
    supervisor_reset(supervisor);
}

// Subscribes before reading the battery state, so a change that falls between the two still
// arrives as an event and corrects the warning.
int32_t supervisor_start(void* context) {
    (void)context;
    Supervisor* supervisor = supervisor_alloc();
    tavo_pubsub_subscribe(power_get_pubsub(supervisor->power), supervisor_on_power, supervisor);
    tavo_pubsub_subscribe(intercom_get_pubsub(supervisor->intercom), supervisor_on_intercom, supervisor);
    if(!power_is_battery_ready(supervisor->power)) {
        supervisor_gui_add_warning(&supervisor->gui, SupervisorWarningTypeBatteryNotReady);
    }
    // Adds its warning directly, not through the queue; events posted meanwhile wait there until
    // the loop runs.
    supervisor_check_storage(supervisor);
    tavo_event_loop_run(supervisor->event_loop);
    // The loop is meant to run for good, so a return from it is treated as fatal.
    tavo_crash("Supervisor stopped");
}
