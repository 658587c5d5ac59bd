zelkora_service(bad_srv NAME "Bad\"Srv" APPID "bad" STACK 2048 POSITION 1)
