/*
 * Checks three small helpers: key and value output through a callback, splitting a 24-bit color,
 * and a low-pass step.
 */
#include <toolbox/color.h>
#include <toolbox/dsp.h>
#include <toolbox/property.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolbox_test_util.h"

namespace {

struct Output {
    // Owned copies, since all calls share the key and value strings of one context.
    std::string key;
    std::string value;
    bool last;
};

void collect(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Output>*>(context)->push_back({key, value, last});
}

TEST(Property, KeysAndValues) {
    TestString key = test_string(), value = test_string();
    std::vector<Output> out;
    PropertyValueContext ctx = {key.get(), value.get(), collect, '.', false, &out};

    // The 2 counts the key parts; what follows them feeds the format.
    property_value_out(&ctx, "%u", 2, "power", "charge", 42u);
    ctx.sep = '_';
    ctx.last = true;
    // With no format, the argument after the key parts is the value itself, passed on unchanged.
    property_value_out(&ctx, nullptr, 3, "u5", "usb", "mac", "02:00:00:aa:bb:cc");
    property_value_out(&ctx, "%08lx%s", 1, "uid", 0xABCUL, "!");
    // Zero key parts give an empty key, not the one from the call before.
    property_value_out(&ctx, "%d", 0, -5);

    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].key, "power.charge");
    EXPECT_EQ(out[0].value, "42");
    EXPECT_FALSE(out[0].last);
    EXPECT_EQ(out[1].key, "u5_usb_mac");
    EXPECT_EQ(out[1].value, "02:00:00:aa:bb:cc");
    EXPECT_TRUE(out[1].last);
    EXPECT_EQ(out[2].key, "uid");
    EXPECT_EQ(out[2].value, "00000abc!");
    EXPECT_EQ(out[3].key, "");
    EXPECT_EQ(out[3].value, "-5");
}

TEST(Color, HexToRgb) {
    Color color = color_hex_to_rgb(0x112233);
    EXPECT_EQ(color.r, 0x11);
    EXPECT_EQ(color.g, 0x22);
    EXPECT_EQ(color.b, 0x33);
    color = color_hex_to_rgb(0xFFFFFF);
    // The AND is 0xFF only if all three channels are.
    EXPECT_EQ(color.r & color.g & color.b, 0xFF);
    EXPECT_TAVO_CRASH(color_hex_to_rgb(0x1000000));
}

TEST(Dsp, LowPass) {
    // The last argument weights the old value: 10 * 0.25 + 0 * 0.75 = 2.5.
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.75f), 2.5f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 4.0f, 0.0f), 10.0f);
}

} // namespace
