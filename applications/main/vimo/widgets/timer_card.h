/* The back display's card of the running timer: "ACTIVE", the front display mirrored at twice
 * its size, and the remaining time with "LEFT". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerCard TimerCard;

/* Deleted through its widget base. */
TimerCard* timer_card_alloc(Widget* parent);
Widget* timer_card_get_base(TimerCard* card);
void timer_card_show_header(TimerCard* card, bool show);
void timer_card_show_time(TimerCard* card, bool show);
void timer_card_set_time(TimerCard* card, uint32_t time_s);

#ifdef __cplusplus
}
#endif
