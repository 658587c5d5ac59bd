// Starts lwIP once at system start and publishes that it runs as the record "network".
#include "network.h"

#include "lwip/api.h"
#include "lwip/tcpip.h"
#include "tavo_crash.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"

namespace {

void network_tcpip_ready(void* context) {
    auto* ready = static_cast<TavoSemaphore*>(context);
    tavo_check(ready != nullptr);
    tavo_semaphore_release(ready);
}

}  // namespace

extern "C" {

void network_on_system_start(void) {
    TavoSemaphore* ready = tavo_semaphore_alloc(1, 0);
    tcpip_init(network_tcpip_ready, ready);
    tavo_check(tavo_semaphore_acquire(ready, TavoWaitForever) == TavoStatusOk);
    tavo_semaphore_free(ready);
    tavo_record_create(RECORD_NETWORK, nullptr);
}

void network_init_current_thread(void*) {
    netconn_thread_init();
}

void network_deinit_current_thread(void*) {
    netconn_thread_cleanup();
}

}  // extern "C"
