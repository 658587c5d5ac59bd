# What the desktop starts for the Apps position of the mode switch.
zelkora_application(apps_menu_app TABLE SYSTEM_APPS NAME "AppsMenu" APPID "apps_menu" STACK 2048 POSITION 0)
