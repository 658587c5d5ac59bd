zelkora_service(status_lights_srv NAME "StatusLightsSrv" APPID "status_lights" STACK 1024 POSITION 17)
