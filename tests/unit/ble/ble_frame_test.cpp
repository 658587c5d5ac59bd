// The checks every BLE frame from the coprocessor passes before anything reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ble_frame.h"

namespace {

// The header is eight bytes: type, command, index, a zero, then data_size with its low byte first.
// The declared size and the number of bytes appended are separate arguments so that a case can
// make them disagree: frame(1, 3, 0, 4, 2) is ten bytes long and declares four data bytes but
// carries two.
std::vector<uint8_t> frame(uint8_t type, uint8_t command, uint8_t index, uint32_t data_size, size_t data_bytes,
                           uint8_t fill = 0) {
    std::vector<uint8_t> bytes = {type,
                                  command,
                                  index,
                                  0,
                                  static_cast<uint8_t>(data_size),
                                  static_cast<uint8_t>(data_size >> 8),
                                  static_cast<uint8_t>(data_size >> 16),
                                  static_cast<uint8_t>(data_size >> 24)};
    bytes.resize(bytes.size() + data_bytes, fill);
    return bytes;
}

TEST(BleFrame, ChecksSizesTypesCommandsAndIndexes) {
    // The rows sit on the edges of the rules: 495 data bytes and the header make 503, the largest
    // size accepted, and 496 make 504. 0xFFFFFFF8 plus 8 wraps to 0 in 32 bits, so a check that
    // only asked whether the sum exceeds the message would pass it.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        BleFrameError expected;
    } cases[] = {
        {"enable answer", frame(1, 0, 0, 0, 0), BleFrameOk},
        {"status answer", frame(1, 2, 0, 1, 1, 5), BleFrameOk},
        {"largest frame", frame(2, 6, 3, 495, 495), BleFrameOk},
        {"short of a header", {1, 0, 0, 0, 0, 0, 0}, BleFrameErrorSize},
        {"over 503 bytes", frame(2, 6, 1, 496, 496), BleFrameErrorSize},
        {"data size above the message", frame(1, 3, 0, 4, 2), BleFrameErrorDataSize},
        {"data size below the message", frame(1, 3, 0, 1, 2), BleFrameErrorDataSize},
        {"data size wrapping", frame(1, 3, 0, 0xFFFFFFF8U, 0), BleFrameErrorDataSize},
        {"unknown type", frame(3, 0, 0, 0, 0), BleFrameErrorType},
        {"internal command", frame(0, 7, 0, 0, 0), BleFrameErrorCommand},
        {"service index 4", frame(1, 3, 4, 0, 0), BleFrameErrorIndex},
        {"service index 255", frame(0, 5, 255, 2, 2), BleFrameErrorIndex},
        {"status without a state", frame(1, 2, 0, 0, 0), BleFrameErrorStatus},
        {"status with two bytes", frame(1, 2, 0, 2, 2), BleFrameErrorStatus},
        {"status with state 6", frame(1, 2, 0, 1, 1, 6), BleFrameErrorStatus},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(ble_frame_check(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
    }
}

TEST(BleFrame, CharacteristicRecordMustFillItsData) {
    const uint8_t record[] = {1, 3, 0xAA, 0xBB, 0xCC};
    uint8_t index = 0, size = 0;
    const uint8_t* value = nullptr;
    ASSERT_TRUE(ble_frame_char_record(record, sizeof record, &index, &value, &size));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(size, 3);
    // The value is a pointer into the record after its index and length bytes, not a copy, so it
    // is good only while the record's buffer is.
    EXPECT_EQ(value, record + 2);
    EXPECT_FALSE(ble_frame_char_record(record, sizeof record - 1, &index, &value, &size));
    EXPECT_FALSE(ble_frame_char_record(record, 1, &index, &value, &size));
    // The length byte says one but two value bytes follow: bytes left over are refused just as
    // missing ones are.
    const uint8_t longer[] = {1, 1, 0xAA, 0xBB};
    EXPECT_FALSE(ble_frame_char_record(longer, sizeof longer, &index, &value, &size));
}

}  // namespace
