zelkora_service(gui_srv NAME "Gui" APPID "gui" STACK 8192 POSITION 18)
