/* The Lottie player: plays the Lottie file named by its argument (by default
 * "/ext/apps_assets/lottie_player/wave.json") on the front display and names it on the back. Up
 * and Down move the second coordinate of the slot "wave_offset" by 0.2 pixels, within the
 * animation's height either way. Back ends it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t lottie_player_app(void* arg);

#ifdef __cplusplus
}
#endif
