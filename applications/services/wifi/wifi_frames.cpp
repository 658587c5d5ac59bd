// Checks on what the coprocessor sends on the Wi-Fi channel: every byte comes from outside.
#include <cstring>

#include "wifi_frames.h"

namespace {

void wifi_terminate(char* text, size_t size) {
    text[size - 1] = '\0';
}

}  // namespace

bool wifi_response_decode(const void* data, size_t size, WifiResponse* out) {
    if(data == nullptr || size != sizeof(WifiResponse)) return false;
    // The copy comes before the checks, so `out` is already overwritten when they fail and must
    // not be used after false.
    memcpy(out, data, sizeof *out);
    if(out->type >= WifiRequestTypeMax || out->status >= WifiStatusMax) return false;
    switch(out->type) {
    case WifiRequestTypeScan: {
        WifiScanResults& results = out->scan_results;
        // Clamped before the loop, which would otherwise index past the array: a count of 200
        // becomes 28.
        if(results.count > WIFI_SCAN_RESULTS_MAX) results.count = WIFI_SCAN_RESULTS_MAX;
        for(uint8_t i = 0; i < results.count; i++) wifi_terminate(results.data[i].ssid, WIFI_SSID_SIZE);
        break;
    }
    case WifiRequestTypeGetInfo:
        wifi_terminate(out->info.ssid, WIFI_SSID_SIZE);
        if(out->info.state >= WifiStateMax) return false;
        break;
    default: break;
    }
    return true;
}

uint8_t wifi_scan_copy_count(const WifiScanResults* results, uint8_t max_count) {
    // Clamps again, so it also holds for results that skipped the decoder: count 40 with room for
    // 10 gives 10, count 5 gives 5.
    uint8_t count = results->count > WIFI_SCAN_RESULTS_MAX ? WIFI_SCAN_RESULTS_MAX : results->count;
    return count < max_count ? count : max_count;
}
