zelkora_service(input_srv NAME "InputSrv" APPID "input" STACK 1024 POSITION 8)
