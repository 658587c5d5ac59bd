/* The GATT services whose values this side supplies: constant descriptors, and at run time one
 * service object per service holding its characteristic values, the frames it sends and the
 * last frame the coprocessor sent it. Used only inside "BleSrv" and the battery notifier. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble_frame.h"
#include "intercom.h"
#include "tavo_message_queue.h"
#include "tavo_mutex.h"
#include "tavo_semaphore.h"

/* A frame a service object keeps or sends: header and at most 62 bytes of data. */
#define BLE_SERVICE_FRAME_SIZE 70

typedef struct BleServiceObject BleServiceObject;

typedef struct {
    uint16_t intercom_index;
    uint8_t initial_data_size; /* 0: set by the first value */
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef enum : uint8_t {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

typedef bool (*BleServiceInit)(BleServiceObject* service, BleServiceState previous_state);

typedef struct {
    BleServiceIndex index;
    uint8_t char_count;
    BleServiceInitMethod init_method;
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
    BleServiceInit init; /* null: nothing to compute */
} BleServiceDescriptor;

typedef struct {
    bool modified;
    uint8_t max_data_size;
    uint8_t data_size;
    uint8_t* data;
    const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

typedef struct {
    BleCommand type;
    uint8_t padding;
    uint16_t service_index;
} BleServiceCommand;

struct BleServiceObject {
    BleServiceState state;
    const BleServiceDescriptor* desc;
    BleCharacteristicObject* chars;
    TavoMessageQueue* message_queue;
    TavoMutex* service_lock;
    Intercom* intercom;
    TavoSemaphore* frame_lock;
    size_t frame_size;
    uint8_t frame_buf[BLE_SERVICE_FRAME_SIZE];
    uint8_t output[BLE_SERVICE_FRAME_SIZE];
    void* data_context;
};

/* The four services in BleServiceIndex order. */
extern const BleServiceDescriptor service_config[BLE_SERVICE_COUNT];

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* desc, TavoMessageQueue* queue, Intercom* intercom);
void ble_service_enqueue_init(BleServiceObject* service);
/* Takes a frame the coprocessor sent to this service (already checked by ble_frame_check). */
void ble_service_process_mailbox(BleServiceObject* service, const BleIntercomFrameGeneric* frame);
void ble_service_process(BleServiceObject* service, const BleServiceCommand* command);

/* The service lock, with the failure logged; false: skip the operation. */
bool ble_service_lock(BleServiceObject* service);
void ble_service_unlock(BleServiceObject* service);
/* Sends one characteristic's value as a notification; call with the service lock held. */
bool ble_service_notify(BleServiceObject* service, uint16_t intercom_index);

BleCharacteristicObject* ble_service_get_char(BleServiceObject* service, uint16_t intercom_index);
/* False (and logged) when the value does not fit the characteristic. */
bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const void* data, uint8_t size);
