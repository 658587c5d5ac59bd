zelkora_application(test_canvas_app TABLE APPS NAME "Canvas" APPID "canvas" STACK 4096 POSITION 8)
zelkora_application(test_stubborn_app TABLE APPS NAME "Stubborn" APPID "stubborn" STACK 4096 POSITION 10)
zelkora_start_hook(test_first_hook POSITION 0)
zelkora_start_hook(test_second_hook POSITION 2)
