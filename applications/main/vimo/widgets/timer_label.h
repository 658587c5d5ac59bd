/* The remaining time on the front display: minutes and seconds, or hours and minutes with the
 * seconds small beside them, and "LEFT" below. */
#pragma once

#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerLabel TimerLabel;

TimerLabel* timer_label_alloc(Widget* parent);
Widget* timer_label_get_base(TimerLabel* label);
/* At 0 the whole widget blinks three times. */
void timer_label_set_time(TimerLabel* label, uint32_t time_s);

#ifdef __cplusplus
}
#endif
