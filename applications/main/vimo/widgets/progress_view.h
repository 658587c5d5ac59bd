/* The cycles done so far on the front display: "DONE", a tick and "done/total" over a track
 * whose red bar grows to the new count. */
#pragma once

#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressView ProgressView;

ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* view);
/* done at most total; a total of 0 shows an empty track. */
void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total);

#ifdef __cplusplus
}
#endif
