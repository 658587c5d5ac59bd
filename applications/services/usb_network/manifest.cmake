zelkora_service(usb_srv NAME "USBSrv" APPID "usb" STACK 4096 POSITION 2)
