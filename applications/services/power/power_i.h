/* The power service's object and its request records. Only "PowerSrv" touches the state. */
#pragma once

#include "power.h"
#include "power_usb_pd.h"

#include "tavo_api_lock.h"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "tavo_semaphore.h"

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    TavoApiLock lock; /* null for messages nobody waits on */
    bool* result;     /* the outcome of Off and PdRequest */
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;
            uint32_t current;
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

struct Power {
    TavoEventLoop* event_loop;
    TavoMessageQueue* message_queue;
    TavoSemaphore* gpio_semaphore; /* the charger's interrupt */
    PowerUsbPd* usb_pd;
    TavoPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;   /* mA */
    uint32_t charger_current_limit; /* mA */
    bool charger_enabled;
    PowerBatteryState battery_state;
    struct {
        uint8_t interval; /* periodic updates between probes of a silent charger */
        uint8_t wait;     /* updates until the next probe */
    } charger_retry;
};

/* Builds the service's object on the calling thread (its loop's owner); a null `phy` takes the
 * board's UCPD1. The entry runs it; tests run the pieces. */
Power* power_alloc(const PowerUsbPdPhy* phy, void* phy_context);
void power_setup_charger(Power* power);
void power_update(Power* power);
void power_message_handler(void* object, void* context);
