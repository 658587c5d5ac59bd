zelkora_service(intercom_srv NAME "IntercomSrv" APPID "intercom" STACK 2048 POSITION 3)
