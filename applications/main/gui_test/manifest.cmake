# The GUI test: one of each kind of list entry on the front display.
zelkora_application(gui_test_app TABLE APPS NAME "Gui Test" APPID "gui_test" STACK 4096 POSITION 4)
