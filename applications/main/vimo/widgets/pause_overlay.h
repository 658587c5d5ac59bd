/* "PAUSED" with a blinking icon over a blurred, dimmed copy of the front display. */
#pragma once

#include <stdbool.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PauseOverlay PauseOverlay;

PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* overlay);
/* Showing captures the display anew and restarts the animations; hiding fades out. */
void pause_overlay_show(PauseOverlay* overlay, bool show);

#ifdef __cplusplus
}
#endif
