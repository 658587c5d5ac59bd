/* The sound test: for each of the keys Start, Back and Ok a selector of the ".snd" files in
 * "/ext/sound/START", "/ext/sound/BACK" and "/ext/sound/OK"; a press of the key plays the file
 * chosen for it. Up and Down move between the selectors, Ok or Start edits one. A long Back
 * ends the application. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t sound_app(void* arg);

#ifdef __cplusplus
}
#endif
