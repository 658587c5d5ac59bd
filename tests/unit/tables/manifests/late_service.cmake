zelkora_service(late_srv NAME "LateSrv" APPID "late" STACK 2048 POSITION 7)
zelkora_start_hook(late_on_system_start POSITION 2)
