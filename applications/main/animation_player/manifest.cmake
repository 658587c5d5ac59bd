# The animation player: one .anim file on the front display.
zelkora_application(animation_player_app TABLE APPS NAME "AnimationPlayer" APPID "animation_player" STACK 2048 POSITION 2)
