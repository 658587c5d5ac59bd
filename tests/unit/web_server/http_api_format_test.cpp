// Texts the API routes build from values a client cannot set through the simulator in a
// test's time: long uptimes and every status the Wi-Fi service may hand back.
#include <string>

#include "http_api/http_api_modules.h"
#include "tavo_fixture.hpp"

namespace {

// Formats through the firmware's own string type and copies the text into a std::string before the
// free, since the C string belongs to `out`.
std::string uptime_text(uint64_t seconds) {
    TavoString* out = tavo_string_alloc();
    http_api_status_append_uptime(out, seconds);
    std::string text = tavo_string_get_cstr(out);
    tavo_string_free(out);
    return text;
}

TEST(HttpApiFormat, UptimeSplitsIntoDaysHoursMinutesSeconds) {
    tavotest::run([] {
        const struct {
            uint64_t seconds;
            const char* text;
        } cases[] = {
            {0, "00d 00h 00m 00s"},
            {26 * 3600, "01d 02h 00m 00s"},
            {86399, "00d 23h 59m 59s"},
            {100 * 86400 + 3661, "100d 01h 01m 01s"},
            // A 32-bit count of seconds would wrap here.
            {uint64_t{1} << 32, "49710d 06h 28m 16s"},
        };
        // The days field is padded to two digits but may grow: 100 * 86400 + 3661 leaves 3661 s,
        // which is 01h 01m 01s after 100d. For 2^32 s, 49710 days take 4294944000 s and the
        // remaining 23296 s give 06h 28m 16s.
        for(const auto& c : cases) {
            EXPECT_EQ(uptime_text(c.seconds), std::string("\"uptime\":\"") + c.text + "\"") << c.seconds;
        }
    });
}

TEST(HttpApiFormat, EveryWifiStatusHasItsReplyAndUnknownOnesAreGenericErrors) {
    tavotest::run([] {
        const struct {
            uint8_t status;
            int code;
            const char* message;
        } cases[] = {
            {0, 200, "OK"},
            {1, 500, "Generic error"},
            {2, 400, "Not initialized"},
            {3, 400, "Already initialized"},
            {4, 503, "Failed to initialize"},
            {5, 400, "Already connected"},
            {6, 400, "Access point not found"},
            {7, 400, "Improper command for current state"},
            {8, 500, "Generic error"},
            {255, 500, "Generic error"},
        };
        for(const auto& c : cases) {
            // A new capture for each case keeps a warning logged for one status from matching in
            // the next.
            tavotest::LogCapture log;
            const char* message = nullptr;
            EXPECT_EQ(http_api_wifi_status_code(c.status, &message), c.code) << int(c.status);
            EXPECT_STREQ(message, c.message) << int(c.status);
            const std::string warning = "Unknown wifi status: " + std::to_string(c.status) + ", return generic error";
            // Compares two truth values, so the warning must appear for 8 and 255 and must be
            // absent for 0 to 7. Status 1 gives the same reply as an unknown status, and only the
            // log tells them apart.
            EXPECT_EQ(log.text.find(warning) != std::string::npos, c.status > 7) << log.text;
        }
    });
}

}  // namespace
