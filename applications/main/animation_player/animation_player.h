/* The animation player: plays the .anim file named by its argument (by default
 * "/ext/animations/test.anim") on the front display, looping; the back says whether it runs.
 * A file that cannot be played shows the placeholder. Back ends it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t animation_player_app(void* args);

#ifdef __cplusplus
}
#endif
