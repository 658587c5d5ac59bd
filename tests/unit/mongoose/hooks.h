#pragma once
#include <cstdint>

// Non-zero: mg_millis() returns this instead of the steady clock.
extern uint64_t test_clock_ms;
