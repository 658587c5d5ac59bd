zelkora_application(lost_app TABLE GAMES NAME "Lost" APPID "lost" STACK 2048 POSITION 0)
