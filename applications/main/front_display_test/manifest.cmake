# The front display test: patterns in seven colours on the LED matrix, and its supply switched.
zelkora_application(front_display_test_app TABLE APPS NAME "FrontDisplayTest" APPID "front_display_test" STACK 2048 POSITION 6)
