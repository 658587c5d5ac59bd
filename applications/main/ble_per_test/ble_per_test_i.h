#pragma once

#include "ble_per_test.h"

/* Shows the counters in the status label; called by the bridge's worker. */
void ble_per_test_update(BlePerTest* app, int32_t tx_dones, int32_t crc_fail_cnt, int32_t crc_pass_cnt,
                         int32_t rssi);
