/* The supervisor's parts, shared by the service and its in-process tests. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gui.h"
#include "intercom.h"
#include "label.h"
#include "power.h"
#include "storage.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "tavo_string.h"

/* Also the priority: the lowest set one is shown. */
typedef enum : uint8_t {
    SupervisorWarningTypeBatteryNotReady = 0,
    SupervisorWarningTypeBatteryCritical = 1,
    SupervisorWarningTypeStorageNoPartitions = 2,
    SupervisorWarningTypeStorageNoBackup = 3,
    SupervisorWarningTypeStorageNoExternal = 4,
    SupervisorWarningTypeBatteryLow = 5,
    SupervisorWarningTypeIntercomError = 6,
    SupervisorWarningTypeMax = 7,
} SupervisorWarningType;

typedef enum : uint8_t {
    SupervisorEventTypeBatteryCriticalStart = 0,
    SupervisorEventTypeBatteryCriticalStop = 1,
    SupervisorEventTypeBatteryLowStart = 2,
    SupervisorEventTypeBatteryLowStop = 3,
    SupervisorEventTypeBatteryNotPresent = 4,
    SupervisorEventTypeBatteryPresent = 5,
    SupervisorEventTypeTickToDie = 6,
    SupervisorEventTypeIntercomError = 7,
    SupervisorEventTypeOKPressed = 8,
} SupervisorEventType;

typedef struct {
    SupervisorEventType type;
    TavoString* message; /* IntercomError only; the loop frees it */
} SupervisorEvent;

typedef struct Supervisor Supervisor;

typedef void (*SupervisorOkCallback)(Supervisor* supervisor);

typedef struct {
    const char* front_text;
    const char* back_text;
    bool input_locked;
    SupervisorOkCallback ok_callback;
} SupervisorWarning;

extern const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax];

/* Everything but `gui` and `queue` changes only under the gui lock. */
typedef struct {
    Gui* gui;
    TavoMessageQueue* queue; /* where the input callback posts OKPressed */
    Label* front_label;      /* on the System layer while a warning is shown */
    Label* back_label;
    bool input_locked;
    SupervisorOkCallback ok_callback;
    bool ok_armed; /* Ok went down on a warning with an Ok action; a long press confirms */
    uint32_t current_warnings;
    SupervisorWarningType shown;
} SupervisorGui;

/* The battery-critical countdown's length, in ticks of a second. */
#define SUPERVISOR_BATTERY_CRITICAL_TICKS 30

struct Supervisor {
    TavoEventLoop* event_loop;
    TavoMessageQueue* message_queue;
    TavoEventLoopTimer* battery_low_timer;
    TavoEventLoopTimer* battery_critical_timer;
    size_t battery_critical_counter;
    Power* power;
    Storage* storage;
    Intercom* intercom;
    SupervisorGui gui;
};

/* Adds the System-layer input callback; no warning stands yet. */
void supervisor_gui_init(SupervisorGui* gui, Gui* lvgl_gui, TavoMessageQueue* queue);
void supervisor_gui_add_warning(SupervisorGui* gui, SupervisorWarningType type);
void supervisor_gui_remove_warning(SupervisorGui* gui, SupervisorWarningType type);
/* SupervisorWarningTypeMax while none stands. */
SupervisorWarningType supervisor_gui_shown(SupervisorGui* gui);
/* Replaces both labels' texts while a warning is shown. */
void supervisor_gui_set_texts(SupervisorGui* gui, const char* front_text, const char* back_text);
/* The back text of the link warning with the error's own text, when that warning is shown. */
void supervisor_gui_show_intercom_error(SupervisorGui* gui, const char* message);
/* One second of the critical countdown, counted only while that warning is shown; true once
 * *counter has reached SUPERVISOR_BATTERY_CRITICAL_TICKS. */
bool supervisor_gui_tick_to_die(SupervisorGui* gui, size_t* counter);

/* The Ok actions of the storage warnings; each ends in a reboot. */
void supervisor_make_filesystem(Supervisor* supervisor);
void supervisor_format_backup(Supervisor* supervisor);
void supervisor_format_external(Supervisor* supervisor);
