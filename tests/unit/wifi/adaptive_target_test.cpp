// The Wi-Fi adaptive test's target: the station's address with its last octet 50, only inside
// the station's own network.
#include <gtest/gtest.h>

#include "wifi_adaptive_test.h"

namespace {

WifiIpv4 ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    WifiIpv4 address;
    address.bytes[0] = a;
    address.bytes[1] = b;
    address.bytes[2] = c;
    address.bytes[3] = d;
    return address;
}

struct TargetCase {
    WifiIpv4 address, mask;
    bool found;
    WifiIpv4 target;
};

TEST(WifiAdaptiveTarget, TheFiftiethHostOfTheStationsNetworkOrNone) {
    const TargetCase cases[] = {
        {ip(192, 168, 1, 23), ip(255, 255, 255, 0), true, ip(192, 168, 1, 50)},
        {ip(10, 0, 7, 200), ip(255, 255, 0, 0), true, ip(10, 0, 7, 50)},
        {ip(192, 168, 1, 50), ip(255, 255, 255, 0), false, {}},   // the station itself
        {ip(192, 168, 1, 1), ip(255, 255, 255, 252), false, {}},  // .50 lies outside a /30
        {ip(192, 168, 1, 33), ip(255, 255, 255, 240), false, {}},
        {ip(192, 168, 1, 23), ip(0, 0, 0, 0), false, {}},         // no network (no address yet)
        {ip(0, 0, 0, 0), ip(0, 0, 0, 0), false, {}},
    };
    for(const TargetCase& c : cases) {
        WifiIpv4 target = ip(1, 2, 3, 4);
        // The packed union's words are copied out: a reference to one may be misaligned.
        const uint32_t address = c.address.value, expected = c.target.value;
        EXPECT_EQ(wifi_adaptive_test_target(c.address, c.mask, &target), c.found) << address;
        if(c.found) {
            EXPECT_EQ(uint32_t(target.value), expected);
        }
    }
}

}  // namespace
