zelkora_application(late_app TABLE APPS NAME "latesrv" APPID "late_app" STACK 2048 POSITION 0)
