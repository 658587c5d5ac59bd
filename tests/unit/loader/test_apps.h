// The applications and start hooks of the loader tests' own tables (firmware code).
#pragma once

#include <stdint.h>

#include "tavo_event_flag.h"

extern "C" {
// Set by the hooks (1: first ran, 2: second ran, 4: both saw each other running).
extern TavoEventFlag* test_hooks_flag;
// "Stubborn" ends when bit 1 is set here.
extern TavoEventFlag* test_stubborn_release;
// "Slow" waits this long before its loop and again after it.
constexpr uint32_t test_slow_pause_ms = 100;
// The argument text "Canvas" was started with ("<null>" for a NULL context).
extern char test_canvas_args[64];
}
