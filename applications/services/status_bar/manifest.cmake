# The status bar on the back display.
zelkora_service(status_bar_srv NAME "StatusBarSrv" APPID "status_bar" STACK 2048 POSITION 13)
