// The Wi-Fi settings document: what reads as valid, what is written back, and the passphrase's
// protected form under the device key of the flash's key page.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <toolbox/json_config.h>
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_hal_flash.h"
#include "wifi_i.h"

namespace {

// One row of the parse table. The text is a borrowed pointer, so whatever it points into has to
// live as long as the table; valid is the result expected from wifi_settings_parse, and name
// labels a failure.
struct ParseCase {
    const char* name;
    const char* text;
    bool valid;
};

// Valid but for one member nested 1000 deep, as far as cJSON itself would go.
const std::string nested_1000 = R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","security":"open"},
    "ip":{"type":"v4","mgmt":"dhcp"},"x":)" + std::string(999, '[') + std::string(999, ']') + "}";

// Tests below use rows 0 and 1 by index, as the lower-case and the mixed-case document with a
// plain psk, so new rows belong after these two. nested_1000 has to stay defined above the table,
// because its c_str() is taken while the table is being initialised. Its depth of 1000 is the
// outer object plus 999 arrays.
const ParseCase parse_cases[] = {
    {"dhcp needs no addresses",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","psk":"abc","security":"wpa2"},
        "ip":{"type":"v4","mgmt":"dhcp"}})", true},
    {"names in any case",
     R"({"version":0,"enabled":false,"credentials":{"ssid":"Lab","psk":"abc","security":"WPA2"},
        "ip":{"type":"V4","mgmt":"DHCP"}})", true},
    {"static with all three addresses",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","security":"open"},
        "ip":{"type":"v4","mgmt":"static","settings":{"address":"10.1.2.3","netmask":"255.255.255.0",
        "gateway":"10.1.2.1"}}})", true},
    {"version 1",
     R"({"version":1,"enabled":true,"credentials":{"ssid":"Lab","security":"open"},
        "ip":{"type":"v4","mgmt":"dhcp"}})", false},
    {"gateway out of range",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","security":"open"},
        "ip":{"type":"v4","mgmt":"static","settings":{"address":"10.1.2.3","netmask":"255.255.255.0",
        "gateway":"192.168.1.256"}}})", false},
    {"gateway missing",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","security":"open"},
        "ip":{"type":"v4","mgmt":"static","settings":{"address":"10.1.2.3","netmask":"255.255.255.0"}}})",
     false},
    {"static v6",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","security":"open"},
        "ip":{"type":"v6","mgmt":"static","settings":{}}})", false},
    {"secured without psk",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","security":"wpa3"},
        "ip":{"type":"v4","mgmt":"dhcp"}})", false},
    {"unknown security",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","psk":"x","security":"wpa4"},
        "ip":{"type":"v4","mgmt":"dhcp"}})", false},
    {"protected form that does not open",
     R"({"version":0,"enabled":true,"credentials":{"ssid":"Lab","psk":"$zgcm1$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}})", false},
    {"not an object", "[1,2]", false},
    {"nested too deep", nested_1000.c_str(), false},
};

// Runs a test body inside the HAL fixture with the JSON heap hooks installed first. cJSON must not
// allocate with one allocator and free with another, so the hooks have to be in place before the
// body's first parse or print.
void run_with_heap_json(const std::function<void()>& body) {
    tavotest::run_hal([&] {
        json_config_install_heap_hooks();
        body();
    });
}

// Copies the printed document into a std::string and releases the original through cJSON_free,
// matching the hooks that allocated it; call it only inside run_with_heap_json. A null result
// fails the test but yields an empty string, so the caller carries on.
std::string printed(const WifiSettings& settings) {
    char* text = wifi_settings_print(&settings);
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

TEST(WifiSettings, ParseCases) {
    run_with_heap_json([] {
        for(const ParseCase& c : parse_cases) {
            WifiSettings settings;
            bool plain = false;
            // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it.
            EXPECT_EQ(wifi_settings_parse(c.text, &settings, &plain), c.valid) << c.name;
        }
    });
}

TEST(WifiSettings, NamesAreWrittenInLowerCaseAndOpenNetworksHaveNoPsk) {
    run_with_heap_json([] {
        WifiSettings settings;
        bool plain = false;
        // Row 1 spells its names "WPA2", "V4" and "DHCP", so finding the lower-case forms in the
        // output shows that they come from the parsed values, not from the input text.
        ASSERT_TRUE(wifi_settings_parse(parse_cases[1].text, &settings, &plain));
        EXPECT_EQ(settings.credentials.security_mode, WifiSecurityModeWpa2);
        EXPECT_EQ(settings.ip_config.mgmt, WifiIpManagementDynamic);
        const std::string text = printed(settings);
        EXPECT_NE(text.find("\"wpa2\""), std::string::npos);
        EXPECT_NE(text.find("\"dhcp\""), std::string::npos);
        // A dhcp configuration is written without the object that holds the static addresses.
        EXPECT_EQ(text.find("\"settings\""), std::string::npos);

        // A psk given for an open network is accepted but dropped: it reaches neither the
        // passphrase field nor the next save, and it doesn't count as a plain passphrase.
        const char* open_with_psk = R"({"version":0,"enabled":true,"credentials":{"ssid":"Cafe","psk":"ignored",
            "security":"open"},"ip":{"type":"v4","mgmt":"dhcp"}})";
        ASSERT_TRUE(wifi_settings_parse(open_with_psk, &settings, &plain));
        EXPECT_FALSE(plain);
        EXPECT_EQ(settings.credentials.passphrase[0], '\0');
        EXPECT_EQ(printed(settings).find("psk"), std::string::npos);
    });
}

TEST(WifiSettings, PlainPassphraseIsReadAndWrittenProtected) {
    run_with_heap_json([] {
        WifiSettings settings;
        bool plain = false;
        ASSERT_TRUE(wifi_settings_parse(parse_cases[0].text, &settings, &plain));
        EXPECT_TRUE(plain);
        EXPECT_STREQ(settings.credentials.passphrase, "abc");

        // A 64-character passphrase fills its field without a terminator.
        const std::string passphrase(64, 'k');
        // Row 0's security is wpa2, so the replaced passphrase is still written. From here on the
        // field can't be treated as a C string, which is why the result is compared with memcmp
        // over 64 bytes.
        memcpy(settings.credentials.passphrase, passphrase.data(), 64);
        const std::string text = printed(settings);
        EXPECT_EQ(text.find(passphrase), std::string::npos);
        EXPECT_NE(text.find("$zgcm1$"), std::string::npos);
        WifiSettings back;
        ASSERT_TRUE(wifi_settings_parse(text.c_str(), &back, &plain));
        // The first parse left this flag true, so false here shows that the parser sets it anew
        // for a protected psk.
        EXPECT_FALSE(plain);
        EXPECT_EQ(memcmp(back.credentials.passphrase, passphrase.data(), 64), 0);
        // Each save takes a new nonce.
        EXPECT_NE(printed(settings), text);
    });
}

TEST(WifiSettings, DeviceKeyIsMadeOnceInTheKeyPage) {
    run_with_heap_json([] {
        // The test relies on starting with an erased key page: the first protect call has to be
        // what fills these 48 bytes.
        EXPECT_TRUE(tavo_hal_flash_key_page_erased(0, 48));
        char first[wifi_psk_text_max];
        ASSERT_TRUE(wifi_psk_protect("secret", 6, first, sizeof first));
        EXPECT_FALSE(tavo_hal_flash_key_page_erased(0, 48));
        uint8_t page[48];
        tavo_hal_flash_key_page_read(0, page, sizeof page);
        char second[wifi_psk_text_max];
        // The second call must find the existing key and leave the page alone. A new key would
        // make every passphrase saved earlier unreadable.
        ASSERT_TRUE(wifi_psk_protect("secret", 6, second, sizeof second));
        uint8_t again[48];
        tavo_hal_flash_key_page_read(0, again, sizeof again);
        EXPECT_EQ(memcmp(page, again, sizeof page), 0);
        char passphrase[WIFI_PASSPHRASE_SIZE];
        size_t length = 0;
        // The first text is opened only after the second was made, so it also proves that the key
        // still fits. The results differ by case: 1 for a protected text that opened, 0 for text
        // not in the protected form, -1 for a protected form that fails.
        EXPECT_EQ(wifi_psk_recover(first, passphrase, &length), 1);
        EXPECT_EQ(length, 6U);
        EXPECT_EQ(memcmp(passphrase, "secret", 6), 0);
        EXPECT_EQ(wifi_psk_recover("secret", passphrase, &length), 0);
        // A changed byte of the protected form fails its tag.
        std::string tampered = first;
        // Index 10 is the fourth character after the seven-character "$zgcm1$" prefix. The prefix
        // stays whole, so the text still counts as protected and gives -1, not 0. Choosing between
        // A and B guarantees a real change.
        tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
        EXPECT_EQ(wifi_psk_recover(tampered.c_str(), passphrase, &length), -1);
    });
}

// A power loss inside the save's replace leaves only "settings.json.new", complete: the loader
// takes it, so the credentials survive.
TEST(WifiSettings, LoadTakesTheNewFileOfAnInterruptedSave) {
    const std::string image = storagetest::make_card();
    const char* saved = R"({"version":0,"enabled":true,"credentials":{"ssid":"Cut","security":"open"},
        "ip":{"type":"v4","mgmt":"dhcp"}})";
    // Only the ".new" file is put on the card, so the loader has no settings.json to fall back on.
    ASSERT_TRUE(storagetest::put_files(image, {{"/ext/apps_data/wifi/settings.json.new", saved}}));
    const std::string log = storagetest::run({image}, [](Storage* storage) {
        json_config_install_heap_hooks();
        storagetest::in_thread("loader", "wifi", [] {
            WifiSettings settings;
            wifi_settings_init_defaults(&settings);
            ASSERT_TRUE(wifi_settings_load(&settings));
            EXPECT_TRUE(settings.enabled);
            // Compares just the first three bytes, the length of "Cut".
            EXPECT_EQ(std::string(settings.credentials.ssid, 3), "Cut");
        });
        // Loading also finishes the interrupted replace: the file now has its final name and the
        // ".new" one is gone, so the next load takes the ordinary path.
        EXPECT_TRUE(storage_file_exists(storage, "/ext/apps_data/wifi/settings.json"));
        EXPECT_FALSE(storage_common_exists(storage, "/ext/apps_data/wifi/settings.json.new"));
    });
    // The recovery has to be reported in the log too; on failure the first 2000 characters of the
    // log are shown.
    EXPECT_NE(log.find("Settings taken from their interrupted save"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
