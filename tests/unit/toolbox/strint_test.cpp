/*
 * Runs tables of texts through the signed and unsigned integer parsers and checks the error, the
 * stored value and, for the signed one, where parsing stopped. Outputs are filled with a marker
 * first, because a failed parse must leave them as they were. Base 0 picks the base from the
 * prefix, while any other base accepts only its own prefix.
 */
#include <toolbox/strint.h>

#include <gtest/gtest.h>

#include "toolbox_test_util.h"

namespace {

// No successful row yields this value, so finding it again means nothing was stored.
constexpr int32_t untouched = 0x5A5A5A5A;

struct Int32Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int32_t value; // stored on success
    // Counted from the start of the text, with blanks, sign and prefix: " -0x1F" ends at 6.
    size_t end;    // offset of the end pointer on success
};

TEST(Strint, Int32) {
    // Parsing stops at the first character that is no digit of the base. "09" in base 0 is octal,
    // so it gives 0 and ends before the 9. "0b1" in base 16 is three hex digits, 0xB1, while "0x"
    // in base 16 has a prefix but no digit and is an error.
    const Int32Case cases[] = {
        {" -0x1F", 0, StrintParseNoError, -31, 6},
        {"-2147483648", 10, StrintParseNoError, INT32_MIN, 11},
        {"2147483647", 0, StrintParseNoError, INT32_MAX, 10},
        {"2147483648", 10, StrintParseOverflowError, 0, 0},
        {"-2147483649", 10, StrintParseOverflowError, 0, 0},
        {"--1", 10, StrintParseSignError, 0, 0},
        {"+-1", 10, StrintParseSignError, 0, 0},
        {"abc", 10, StrintParseAbsentError, 0, 0},
        {"", 0, StrintParseAbsentError, 0, 0},
        {"0", 10, StrintParseNoError, 0, 1},
        {"12abc", 10, StrintParseNoError, 12, 2},
        {"\t\n\v\f\r +42", 10, StrintParseNoError, 42, 9},
        {"017", 0, StrintParseNoError, 15, 3},
        {"09", 0, StrintParseNoError, 0, 1},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"0B11", 2, StrintParseNoError, 3, 4},
        {"0XfF", 16, StrintParseNoError, 255, 4},
        {"ff", 16, StrintParseNoError, 255, 2},
        {"zz", 36, StrintParseNoError, 1295, 2},
        {"0x", 16, StrintParseAbsentError, 0, 0},
        // A prefix belongs to its base only.
        {"0x10", 10, StrintParseNoError, 0, 1},
        {"0b1", 16, StrintParseNoError, 0xB1, 3},
        {"0b1", 10, StrintParseNoError, 0, 1},
        {"0x1", 2, StrintParseNoError, 0, 1},
    };
    for(const auto& c : cases) {
        int32_t value = untouched;
        char* end = nullptr;
        EXPECT_EQ(strint_to_int32(c.text, &end, &value, c.base), c.error) << c.text;
        if(c.error == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(end, c.text + c.end) << c.text;
        } else {
            EXPECT_EQ(value, untouched) << c.text;
            // The end pointer, too, is written only on success.
            EXPECT_EQ(end, nullptr) << c.text;
        }
    }
}

struct Uint32Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    uint32_t value;
};

TEST(Strint, Uint32) {
    // A minus sign is refused even for "-0". The 23-digit number is too large for 64 bits as well,
    // so a wrapped sum must not pass for a valid value.
    const Uint32Case cases[] = {
        {"-1", 10, StrintParseSignError, 0},
        {"-0", 0, StrintParseSignError, 0},
        {"0xFFFFFFFF", 0, StrintParseNoError, 4294967295U},
        {"0x100000000", 0, StrintParseOverflowError, 0},
        {"4294967295", 10, StrintParseNoError, 4294967295U},
        {"4294967296", 10, StrintParseOverflowError, 0},
        {"99999999999999999999999", 10, StrintParseOverflowError, 0},
        {"+7", 8, StrintParseNoError, 7},
        {"8", 8, StrintParseAbsentError, 0},
    };
    for(const auto& c : cases) {
        uint32_t value = untouched;
        // The end pointer is optional; null is passed here.
        EXPECT_EQ(strint_to_uint32(c.text, nullptr, &value, c.base), c.error) << c.text;
        EXPECT_EQ(value, c.error == StrintParseNoError ? c.value : uint32_t(untouched)) << c.text;
    }
}

TEST(StrintDeath, BadBaseIsFatal) {
    // 1 and 37 lie just outside the bases 2 to 36, and 255 is the largest value the type holds.
    for(uint8_t base : {1, 37, 255}) {
        EXPECT_TAVO_CRASH(strint_to_uint32("1", nullptr, nullptr, base)) << int(base);
    }
}

} // namespace
