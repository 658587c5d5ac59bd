# The keys, the encoder and the mode switch, counted on the back display.
zelkora_application(input_test_app TABLE APPS NAME "Input Test" APPID "input_test" STACK 2048 POSITION 1)
