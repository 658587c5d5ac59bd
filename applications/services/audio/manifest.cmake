# The audio service: sound files from storage through the SAI output, and the system volume.
zelkora_service(audio_srv NAME "AudioSrv" APPID "audio" STACK 2048 POSITION 10)
