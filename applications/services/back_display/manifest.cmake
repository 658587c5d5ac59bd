zelkora_service(back_display_srv NAME "BackDisplaySrv" APPID "back_display" STACK 4096 POSITION 7)
