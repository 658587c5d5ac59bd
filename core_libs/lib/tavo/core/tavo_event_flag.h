/*
 * Declares an event flag that keeps its FreeRTOS event group and its event loop link in one
 * allocation, with the calls that work on it.
 */
#pragma once

#include <FreeRTOS.h>
#include <event_groups.h>

#include "tavo_base.h"
#include "tavo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    StaticEventGroup_t container;
    /* Has one slot for an In subscriber and one for an Out subscriber. */
    TavoEventLoopLink event_loop_link;
} TavoEventFlag;

extern const TavoEventLoopContract tavo_event_flag_event_loop_contract;

TavoEventFlag* tavo_event_flag_alloc(void);
void tavo_event_flag_free(TavoEventFlag* flag);
uint32_t tavo_event_flag_set(TavoEventFlag* flag, uint32_t flags);
uint32_t tavo_event_flag_clear(TavoEventFlag* flag, uint32_t flags);
uint32_t tavo_event_flag_get(TavoEventFlag* flag);
uint32_t tavo_event_flag_wait(TavoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
