// libFuzzer target: one message from the coprocessor through the BLE frame checks, and a frame
// that passes read as the service objects read it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ble_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> message(data, data + size);
    if(ble_frame_check(message.data(), size) != BleFrameOk) return 0;
    BleIntercomFrameGeneric frame;
    memcpy(&frame, message.data(), size);
    volatile uint8_t sink = 0;
    if(frame.header.frame_type == BleIntercomFrameTypeResponse && frame.header.command == BleCommandGetStatus) {
        BleIntercomFrameStatus status;
        memcpy(&status, &frame, sizeof status);
        sink = sink ^ status.state;
    }
    uint8_t index = 0, value_size = 0;
    const uint8_t* value = nullptr;
    if(ble_frame_char_record(frame.data, frame.header.data_size, &index, &value, &value_size) && value_size) {
        sink = sink ^ index ^ value[0] ^ value[value_size - 1u];
    }
    return 0;
}
