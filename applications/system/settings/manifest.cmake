# Volume and brightness, started by the desktop for the Settings position of the mode switch.
zelkora_application(settings_app TABLE SYSTEM_APPS NAME "Settings" APPID "settings" STACK 4096 POSITION 1)
