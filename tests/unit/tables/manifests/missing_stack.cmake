zelkora_service(bare_srv NAME "BareSrv" APPID "bare" POSITION 3)
