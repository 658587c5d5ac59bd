zelkora_service(other_srv NAME "OtherSrv" APPID "other" STACK 2048 POSITION 7)
