# The dummy application, shown for the Status and Off positions of the mode switch.
zelkora_application(dummy_app TABLE APPS NAME "Dummy" APPID "dummy" STACK 2048 POSITION 10)
