# The work/rest timer: the first row of the applications, started for the switch position Vimo.
zelkora_application(vimo_app TABLE APPS NAME "Vimo" APPID "vimo" STACK 4096 POSITION 0)
