/* BLE frames on the coprocessor link: an 8-byte header and its data, one frame per link
 * message, and the checks every frame from the coprocessor passes before it is read. Plain
 * code without the kernel, so the decoders can be exercised on their own. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define BLE_FRAME_HEADER_SIZE 8
#define BLE_FRAME_DATA_SIZE 504
/* The largest frame the coprocessor sends in one message. */
#define BLE_FRAME_RX_MAX 503
#define BLE_SERVICE_COUNT 4

typedef enum : uint8_t {
    BleIntercomFrameTypeRequest = 0,
    BleIntercomFrameTypeResponse = 1,
    BleIntercomFrameTypeNotification = 2,
} BleIntercomFrameType;

typedef enum : uint8_t {
    BleCommandEnable = 0,
    BleCommandDisable = 1,
    BleCommandGetStatus = 2,
    BleCommandServiceInit = 3,
    BleCommandServiceRead = 4,
    BleCommandServiceWrite = 5,
    BleCommandServiceNotify = 6,
    BleCommandServiceProcessFrame = 7, /* internal, never on the link */
} BleCommand;

typedef enum : uint8_t {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexUart = 2,
    BleServiceIndexSilabsUart = 3,
} BleServiceIndex;

typedef enum : uint8_t {
    BleServiceStateReset = 0,
    BleServiceStateInitialization = 1,
    BleServiceStateReady = 2,
    BleServiceStateAdvertising = 3,
    BleServiceStateConnected = 4,
    BleServiceStateError = 5,
} BleServiceState;

typedef struct __attribute__((packed)) {
    BleIntercomFrameType frame_type;
    BleCommand command;
    BleServiceIndex service_index;
    uint8_t padding;
    uint32_t data_size;
} BleIntercomFrameHeader;

typedef struct {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_FRAME_DATA_SIZE];
} BleIntercomFrameGeneric;

typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    BleServiceState state;
} BleIntercomFrameStatus;

typedef enum {
    BleFrameOk = 0,
    BleFrameErrorSize,     /* shorter than a header or longer than a message may be */
    BleFrameErrorDataSize, /* data_size does not match the message */
    BleFrameErrorType,
    BleFrameErrorCommand,
    BleFrameErrorIndex,  /* a service command for a service that does not exist */
    BleFrameErrorStatus, /* a status answer without a valid state */
} BleFrameError;

/* Checks a message received from the coprocessor as a BLE frame. */
BleFrameError ble_frame_check(const void* data, size_t size);
const char* ble_frame_error_text(BleFrameError error);

/* Reads the one characteristic record {index, size, value} that fills data exactly. */
bool ble_frame_char_record(const uint8_t* data, size_t size, uint8_t* index, const uint8_t** value,
                           uint8_t* value_size);
