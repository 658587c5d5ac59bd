/*
 * Exercises the USB network's settings, host name check and DHCP lease table. The settings cases
 * share one state: each text is applied and then read back through the getters, so an apply has to
 * replace whatever the case before it left. The lease cases fill tables of their own and need no
 * such order.
 */
#include <cstring>
#include <string>

#include "toolbox/json_config.h"
#include "tavo_fixture.hpp"
#include "usb_network.h"
#include "usb_network_i.h"

namespace {

std::string dotted(const UsbNetworkIp& ip) {
    return std::to_string(ip.a) + "." + std::to_string(ip.b) + "." + std::to_string(ip.c) + "." +
           std::to_string(ip.d);
}

TEST(UsbNetworkSettings, FileMembersEachTakenOnTheirOwn) {
    tavotest::run([] {
        json_config_install_heap_hooks();
        // The object and its 999 arrays nest 1000 deep. The ip in front of them is valid by
        // itself, so expecting the defaults means the whole text is refused, not just member x.
        const std::string nested_1000 =
            "{\"ip\": \"192.168.7.1\", \"x\": " + std::string(999, '[') + std::string(999, ']') + "}";
        struct Case {
            const char* text;
            const char* hostname;
            const char* ip;
            const char* netmask;
        } cases[] = {
            {nullptr, USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
            {"{\"netmask\": \"255.255.0.0\"}", USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.0.0"},
            {"{\"ip\": \"10.0.4.300\"}", USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
            {"{\"ip\": \"192.168.7.1\", \"hostname\": \"desk-7\"}", "desk-7", "192.168.7.1", "255.255.255.0"},
            {"{\"hostname\": 12}", USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
            {"{\"hostname\": \"a.b\"}", USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
            {"{\"hostname\": \"\"}", USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
            {"{\"ip\": \"1.2.3\"}", USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
            {"not json", USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
            {nested_1000.c_str(), USB_NETWORK_DEFAULT_HOSTNAME, "10.0.4.20", "255.255.255.0"},
        };
        // The row after desk-7 expects the default host name and address again, so nothing may
        // carry over between applies.
        for(const auto& c : cases) {
            usb_network_settings_apply(c.text);
            UsbNetworkAddress address;
            usb_network_settings_get_address(&address);
            SCOPED_TRACE(c.text ? c.text : "no file");
            EXPECT_STREQ(usb_network_settings_get_hostname(), c.hostname);
            EXPECT_EQ(dotted(address.ip), c.ip);
            EXPECT_EQ(dotted(address.netmask), c.netmask);
            EXPECT_EQ(dotted(address.gateway), "0.0.0.0");
        }
    });
}

TEST(UsbNetworkSettings, HostNamesFitDescriptorsAndLabels) {
    const std::string longest(32, 'a');
    for(const char* name : {"a", "zelkora", "A-9", longest.c_str()}) EXPECT_TRUE(usb_network_hostname_is_valid(name)) << name;
    const std::string too_long(33, 'a');
    // Refused are an empty name, a space, a dot, an underscore, bytes outside ASCII and a 33rd
    // character.
    for(const char* name : {"", "a b", "a.local", "h\xc3\xa9", "x_y", too_long.c_str()}) {
        EXPECT_FALSE(usb_network_hostname_is_valid(name)) << name;
    }
}

TEST(UsbNetworkLeases, SkipTheDeviceAndZero) {
    // Leases count up from the device's last byte, passing over 0 and the device: .254 gives 255,
    // then wraps past 0 to 1 and 2. With three expected values, USB_NETWORK_LEASES may not exceed
    // 3.
    struct Case {
        UsbNetworkIp device;
        uint8_t expected[3];
    } cases[] = {
        {{10, 0, 4, 20}, {21, 22, 23}},
        {{10, 0, 4, 254}, {255, 1, 2}},
        {{10, 0, 4, 255}, {1, 2, 3}},
        {{10, 0, 4, 0}, {1, 2, 3}},
    };
    for(const auto& c : cases) {
        dhcp_entry_t entries[USB_NETWORK_LEASES];
        // A non-zero fill, so the zero mac byte must have been written by the call.
        memset(entries, 0xAA, sizeof(entries));
        usb_network_leases_make(&c.device, entries);
        for(int i = 0; i < USB_NETWORK_LEASES; i++) {
            EXPECT_EQ(ip4_addr4(&entries[i].addr), c.expected[i]) << "device ." << int(c.device.d) << " lease " << i;
            EXPECT_EQ(ip4_addr1(&entries[i].addr), 10);
            EXPECT_EQ(entries[i].lease, 86400u);
            EXPECT_EQ(entries[i].mac[0], 0);
        }
    }
}

TEST(UsbNetworkLeases, LeaseAddressesAreRecognised) {
    UsbNetwork network{};
    const UsbNetworkIp device{10, 0, 4, 20};
    usb_network_leases_make(&device, network.dhcp_entries);
    // The leases here are .21 to .23. The last address shares .22 but differs in its third byte,
    // which catches a comparison of the final byte alone.
    const uint8_t lease[4] = {10, 0, 4, 22}, self[4] = {10, 0, 4, 20}, other[4] = {10, 0, 5, 22};
    EXPECT_TRUE(usb_network_is_dhcp_addr(&network, lease));
    EXPECT_FALSE(usb_network_is_dhcp_addr(&network, self));
    EXPECT_FALSE(usb_network_is_dhcp_addr(&network, other));
}

}  // namespace
