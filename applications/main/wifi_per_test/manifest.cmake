# The Wi-Fi transmit test of the coprocessor, in the applications menu.
zelkora_application(wifi_per_test_app TABLE APPS NAME "WiFi PER Test" APPID "wifi_per_test" STACK 2048 POSITION 13)
