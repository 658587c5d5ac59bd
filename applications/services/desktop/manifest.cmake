zelkora_service(desktop_srv NAME "DesktopSrv" APPID "desktop" STACK 8192 POSITION 4)
