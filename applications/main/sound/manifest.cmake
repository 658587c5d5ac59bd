# Key sounds tried from the card: a file per key, played at its press.
zelkora_application(sound_app TABLE APPS NAME "Sound" APPID "sound" STACK 2048 POSITION 9)
