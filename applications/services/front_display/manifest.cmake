zelkora_service(front_display_srv NAME "FrontDisplaySrv" APPID "front_display" STACK 4096 POSITION 9)
