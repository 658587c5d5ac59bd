zelkora_service(storage_srv NAME "StorageSrv" APPID "storage" STACK 8192 POSITION 1)
