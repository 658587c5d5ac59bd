/*
 * Validates frames from the coprocessor and decodes a single characteristic record, keeping no
 * state. The checks go from the message size to the header and then to the data, so each reads
 * only bytes already known to be present.
 */
#include "ble_frame.h"

#include <cstring>

// These structs are copied to and from link messages as raw bytes, so padding would shift their
// fields.
static_assert(sizeof(BleIntercomFrameHeader) == BLE_FRAME_HEADER_SIZE);
static_assert(sizeof(BleIntercomFrameGeneric) == 512);
static_assert(sizeof(BleIntercomFrameStatus) == BLE_FRAME_HEADER_SIZE + 1);

BleFrameError ble_frame_check(const void* data, size_t size) {
    if(size < BLE_FRAME_HEADER_SIZE || size > BLE_FRAME_RX_MAX) return BleFrameErrorSize;
    BleIntercomFrameHeader header;
    memcpy(&header, data, sizeof header);
    // The subtraction cannot wrap after the size check. A 9-byte status frame must state a
    // data_size of 1.
    if(header.data_size != size - BLE_FRAME_HEADER_SIZE) return BleFrameErrorDataSize;
    if(header.frame_type > BleIntercomFrameTypeNotification) return BleFrameErrorType;
    if(header.command > BleCommandServiceNotify) return BleFrameErrorCommand;
    if(header.command >= BleCommandServiceInit && header.service_index >= BLE_SERVICE_COUNT) {
        return BleFrameErrorIndex;
    }
    if(header.frame_type == BleIntercomFrameTypeResponse && header.command == BleCommandGetStatus) {
        const uint8_t* state = static_cast<const uint8_t*>(data) + BLE_FRAME_HEADER_SIZE;
        // The size is tested first, as an empty answer has no state byte to read.
        if(header.data_size != 1 || *state > BleServiceStateError) return BleFrameErrorStatus;
    }
    return BleFrameOk;
}

const char* ble_frame_error_text(BleFrameError error) {
    switch(error) {
    case BleFrameOk:
        return "ok";
    case BleFrameErrorSize:
        return "bad frame size";
    case BleFrameErrorDataSize:
        return "data size does not match";
    case BleFrameErrorType:
        return "unknown frame type";
    case BleFrameErrorCommand:
        return "unknown command";
    case BleFrameErrorIndex:
        return "no such service";
    case BleFrameErrorStatus:
        return "bad status";
    }
    return "unknown error";
}

bool ble_frame_char_record(const uint8_t* data, size_t size, uint8_t* index, const uint8_t** value,
                           uint8_t* value_size) {
    // For example {3, 2, a, b} has size 4 = 2 + 2. The returned value points into data and is not
    // a copy.
    if(size < 2 || size != 2U + data[1]) return false;
    *index = data[0];
    *value_size = data[1];
    *value = data + 2;
    return true;
}
