# The BLE packet error rate test of the coprocessor, in the applications menu.
zelkora_application(ble_per_test_app TABLE APPS NAME "Ble PER Test" APPID "ble_per_test" STACK 2048 POSITION 11)
