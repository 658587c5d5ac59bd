#pragma once

#include "tavo_event_flag.h"

// The one-shot completion signal of a synchronous request. The caller allocates a fresh flag
// (no bits set: held), puts its request carrying it on the service's queue and waits; the service
// unlocks it once the result is written and touches the request no more; the caller frees it.
// A lock is never reused for a second request.
typedef TavoEventFlag* TavoApiLock;

constexpr uint32_t tavo_api_lock_done = 0x1;

inline void tavo_api_lock_unlock(TavoApiLock lock) {
    tavo_event_flag_set(lock, tavo_api_lock_done);
}

inline void tavo_api_lock_wait_unlock(TavoApiLock lock) {
    tavo_event_flag_wait(lock, tavo_api_lock_done, TavoFlagWaitAny, TavoWaitForever);
}
