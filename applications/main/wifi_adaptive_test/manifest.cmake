# The Wi-Fi link under a full stream of datagrams, in the applications menu.
zelkora_application(wifi_adaptive_test_app TABLE APPS NAME "WiFi Adaptive Test" APPID "wifi_adaptive_test" STACK 2048
  POSITION 14)
