/* The desktop decides which application runs: the default of each mode-switch position, a named
 * application asked for by another part of the system, the switch's default again when an
 * application ends, and the message application with the loader's text when a start fails.
 * Every start and stop goes through the loader. Record "desktop". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

/* Queues the start of `name` (display name or appid) with `args` (may be NULL) without waiting;
 * false when three requests are already queued. Learns nothing of the outcome. */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);
/* While pinned, the mode switch no longer changes the application. */
void desktop_pin_current_app(Desktop* desktop, bool pin);

/* Service entry of "DesktopSrv". */
int32_t desktop_srv(void* context);

#ifdef __cplusplus
}
#endif
