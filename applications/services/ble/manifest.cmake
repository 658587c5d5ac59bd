zelkora_service(ble_srv NAME "BleSrv" APPID "ble" STACK 2048 POSITION 15)
