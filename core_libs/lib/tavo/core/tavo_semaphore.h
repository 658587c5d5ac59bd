/*
 * A semaphore that tasks and interrupts share and an event loop can watch through its contract.
 */
#pragma once

#include <FreeRTOS.h>
#include <semphr.h>

#include "tavo_base.h"
#include "tavo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* Has to stay first: alloc checks that the kernel's handle equals the address of the whole
       object. */
    StaticSemaphore_t container;
    TavoEventLoopLink event_loop_link;
    /* The kernel holds only the count; get_space needs this limit too. */
    uint32_t max_count;
} TavoSemaphore;

extern const TavoEventLoopContract tavo_semaphore_event_loop_contract;

TavoSemaphore* tavo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void tavo_semaphore_free(TavoSemaphore* semaphore);
TavoStatus tavo_semaphore_acquire(TavoSemaphore* semaphore, uint32_t timeout);
TavoStatus tavo_semaphore_release(TavoSemaphore* semaphore);
uint32_t tavo_semaphore_get_count(TavoSemaphore* semaphore);
uint32_t tavo_semaphore_get_space(TavoSemaphore* semaphore);

#ifdef __cplusplus
}
#endif
