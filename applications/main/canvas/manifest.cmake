# Shows what the HTTP draw route hands it; the desktop starts it on the route's demand.
zelkora_application(canvas_app TABLE APPS NAME "Canvas" APPID "canvas" STACK 2048 POSITION 8)
