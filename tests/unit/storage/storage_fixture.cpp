/*
 * Runs the storage service in its own thread inside run_on_card and hands its opened record to the
 * test body. Further threads get an application id through start_thread and end through join,
 * which waits before it frees.
 */
#include "storage_fixture.hpp"

#include "tavo_fixture.hpp"
#include "tavo_record.h"

namespace storagetest {

std::string run(const Boot& boot, const std::function<void(Storage*)>& body) {
    return run_on_card(boot, [&] {
        TavoThread* service = tavo_thread_alloc_ex("StorageSrv", 8192, storage_srv, nullptr);
        tavo_thread_set_appid(service, "storage");
        tavo_thread_start(service);
        Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
        body(storage);
        tavo_record_close(RECORD_STORAGE);
    });
}

TavoThread* start_thread(const char* name, const char* appid, std::function<void()> body) {
    return tavotest::spawn(name, TavoThreadPriorityNormal, std::move(body), appid, 16384);
}

void join(TavoThread* thread) {
    tavo_thread_join(thread);
    tavo_thread_free(thread);
}

// Joining before the return lets body capture the caller's locals by reference.
void in_thread(const char* name, const char* appid, const std::function<void()>& body) {
    join(start_thread(name, appid, body));
}

}  // namespace storagetest
