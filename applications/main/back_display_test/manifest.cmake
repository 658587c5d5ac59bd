# The back display test: patterns at every grey level over the whole OLED.
zelkora_application(back_display_test TABLE APPS NAME "BackDisplayTest" APPID "back_display_test" STACK 4096 POSITION 7)
