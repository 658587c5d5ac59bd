#include "test_apps.h"

#include <string.h>

#include "tavo_event_loop.h"
#include "tavo_kernel.h"

namespace {

constexpr uint32_t hooks_first = 1;
constexpr uint32_t hooks_second = 2;
constexpr uint32_t hooks_overlapped = 4;
constexpr uint32_t hooks_wait_ms = 2000;

// Each hook waits for the other: they only both see each other when they run side by side.
void hook(uint32_t mine, uint32_t other) {
    tavo_event_flag_set(test_hooks_flag, mine);
    const uint32_t seen = tavo_event_flag_wait(test_hooks_flag, other, TavoFlagWaitAny | TavoFlagNoClear, hooks_wait_ms);
    if(!(seen & 0x80000000U)) tavo_event_flag_set(test_hooks_flag, hooks_overlapped);
}

} // namespace

extern "C" {

TavoEventFlag* test_hooks_flag;
TavoEventFlag* test_stubborn_release;
char test_canvas_args[64];

void test_first_hook(void) {
    hook(hooks_first, hooks_second);
}

void test_second_hook(void) {
    hook(hooks_second, hooks_first);
}

// Ends when the loader's exit signal stops its loop.
int32_t test_canvas_app(void* context) {
    strncpy(test_canvas_args, context ? static_cast<const char*>(context) : "<null>", sizeof(test_canvas_args) - 1);
    TavoEventLoop* loop = tavo_event_loop_alloc();
    tavo_event_loop_run(loop);
    tavo_event_loop_free(loop);
    return 7;
}

// Without a signal handler while it sets up and while it cleans up.
int32_t test_slow_app(void*) {
    tavo_delay_ms(test_slow_pause_ms);
    TavoEventLoop* loop = tavo_event_loop_alloc();
    tavo_event_loop_run(loop);
    tavo_event_loop_free(loop);
    tavo_delay_ms(test_slow_pause_ms);
    return 3;
}

// No signal handler: only the test ends it.
int32_t test_stubborn_app(void*) {
    tavo_event_flag_wait(test_stubborn_release, 1, TavoFlagWaitAny, TavoWaitForever);
    return 0;
}
}
