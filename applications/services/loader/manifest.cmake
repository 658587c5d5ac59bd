zelkora_service(loader_srv NAME "LoaderSrv" APPID "loader" STACK 2048 POSITION 14)
