// Helpers for tests on the running IP stack: a call run on lwIP's core thread.
#pragma once

#include <functional>

#include "lwip/tcpip.h"
#include "tavo_semaphore.h"

namespace nettest {

// Runs body on "LwipWorker" and returns once it ran.
inline void run_on_core(const std::function<void()>& body) {
    struct Call {
        const std::function<void()>* body;
        TavoSemaphore* done;
    } call{&body, tavo_semaphore_alloc(1, 0)};
    tcpip_callback(
        [](void* context) {
            auto* call = static_cast<Call*>(context);
            (*call->body)();
            tavo_semaphore_release(call->done);
        },
        &call);
    tavo_semaphore_acquire(call.done, TavoWaitForever);
    tavo_semaphore_free(call.done);
}

}  // namespace nettest
