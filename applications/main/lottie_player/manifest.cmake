# The Lottie player: one Lottie file on the front display, its "wave_offset" slot on the encoder.
zelkora_application(lottie_player_app TABLE APPS NAME "Lottie Player" APPID "lottie_player" STACK 4096 POSITION 3)
