/*
 * Boots the firmware runtime on a detached host thread and blocks the caller until the test body
 * has finished. Control passes from run to the board thread, then to the Init thread once the
 * scheduler starts, and from there to the thread that calls the body and sets done.
 */
#include "hal_fixture.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sim/cpu.h>

#include "tavo.h"
#include "tavo_hal.h"
#include "tavo_log.h"
#include "tavo_thread.h"

namespace {

std::mutex done_mutex;
std::condition_variable done_cv;
bool done = false;
const std::function<void()>* test_body;

// Reports go to standard error, where death tests look.
void log_to_stderr(const uint8_t* data, size_t size, void*) {
    // write may accept only part of the data, so the loop sends the rest and gives up on an error.
    while(size > 0) {
        const ssize_t written = write(STDERR_FILENO, data, size);
        if(written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

int32_t test_thread(void*) {
    (*test_body)();
    // The hold comes before done is set, so it is in effect by the time run returns.
    sim_clock_hold();
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_cv.notify_all();
    return 0;
}

int32_t init_thread(void*) {
    TavoThread* test = tavo_thread_alloc_ex("test", 16384, test_thread, nullptr);
    tavo_thread_start(test);
    tavo_background();
}

}  // namespace

namespace haltest {

void run(const std::function<void()>& body, const std::function<void()>& before_scheduler) {
    // Keeping only the address is enough, because run does not return before the body has
    // finished.
    test_body = &body;
    std::thread board([&before_scheduler] {
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        tavo_init();
        tavo_log_add_handler(TavoLogHandler{log_to_stderr, nullptr});
        tavo_hal_init_early();
        if(before_scheduler) before_scheduler();
        TavoThread* init = tavo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
        tavo_thread_set_priority(init, TavoThreadPriorityInit);
        tavo_thread_start(init);
        tavo_run();
        ADD_FAILURE() << "the scheduler returned";
    });
    // tavo_run is not expected to return, so joining this thread would hang.
    board.detach();
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [] { return done; });
}

LogCapture::LogCapture() {
    tavo_log_add_handler(TavoLogHandler{on_tx, this});
}

LogCapture::~LogCapture() {
    tavo_log_remove_handler(TavoLogHandler{on_tx, this});
}

void LogCapture::on_tx(const uint8_t* data, size_t size, void* context) {
    static_cast<LogCapture*>(context)->text.append(reinterpret_cast<const char*>(data), size);
}

}  // namespace haltest
