# Shows the loader's error text when the desktop fails to start an application.
zelkora_application(message_app TABLE SYSTEM_APPS NAME "Message" APPID "message" STACK 2048 POSITION 2)
