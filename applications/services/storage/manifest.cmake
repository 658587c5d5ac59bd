zelkora_service(storage_srv NAME "StorageSrv" APPID "storage" STACK 8192 POSITION 1)
zelkora_shell_command(storage_command NAME "storage" STACK 2048 POSITION 0)
