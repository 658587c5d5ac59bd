// libFuzzer target: one message on the Wi-Fi channel, as a hostile coprocessor could send it,
// through the response checks and the copy of scan results into a caller's smaller table.
// The first byte picks the message's size: as given, or padded to a whole response so that the
// checks behind the size are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wifi_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 2) return 0;
    const bool whole = data[0] & 1;
    const uint8_t max_count = static_cast<uint8_t>(data[1] % 40 + 1);
    std::vector<uint8_t> message(data + 2, data + size);
    if(whole) message.resize(sizeof(WifiResponse), 0);
    WifiResponse response;
    if(!wifi_response_decode(message.data(), message.size(), &response)) return 0;
    if(message.size() != sizeof(WifiResponse) || response.type >= WifiRequestTypeMax) abort();
    if(response.type == WifiRequestTypeScan) {
        const WifiScanResults& results = response.scan_results;
        if(results.count > WIFI_SCAN_RESULTS_MAX) abort();
        for(uint8_t i = 0; i < results.count; i++) {
            if(strnlen(results.data[i].ssid, WIFI_SSID_SIZE) == WIFI_SSID_SIZE) abort();
        }
        // The caller's table has exactly max_count entries: the sanitizer sees any overrun.
        std::vector<WifiScanResult> table(max_count);
        const uint8_t n = wifi_scan_copy_count(&results, max_count);
        memcpy(table.data(), results.data, n * sizeof(WifiScanResult));
    }
    if(response.type == WifiRequestTypeGetInfo &&
       (strnlen(response.info.ssid, WIFI_SSID_SIZE) == WIFI_SSID_SIZE || response.info.state >= WifiStateMax)) {
        abort();
    }
    return 0;
}
