zelkora_service(wifi_srv NAME "WifiSrv" APPID "wifi" STACK 4096 POSITION 16)
