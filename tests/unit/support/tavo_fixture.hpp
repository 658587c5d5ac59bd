// Boots the runtime on the kernel (tavo_init, an "Init" thread that becomes the scrubber, the
// scheduler) and runs a test body in the thread "test"; once per process (board_run.hpp).
// Link tavo_test_support before the test's firmware object.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tavo_log.h"
#include "tavo_thread.h"

namespace tavotest {

struct Boot {
    bool hal = false;                        // tavo_hal_init_early before the scheduler, as main does
    std::function<void()> before_scheduler;  // runs after that, before the kernel starts
};

// Runs body in the TavoThread "test" (priority Normal) and returns once it finished.
void run(const std::function<void()>& body, const Boot& boot = {});

// The same with the hardware layer's early phase.
inline void run_hal(const std::function<void()>& body, std::function<void()> before_scheduler = {}) {
    run(body, Boot{.hal = true, .before_scheduler = std::move(before_scheduler)});
}

// Runs body at once in an interrupt handler (NVIC level 10, inside the kernel's mask).
void run_in_isr(const std::function<void()>& body);

// Starts a TavoThread running body (with `appid` when given); the caller joins and frees it.
TavoThread* spawn(const char* name, TavoThreadPriority priority, std::function<void()> body,
                  const char* appid = nullptr, uint32_t stack = 8192);

// Collects what reaches the log handlers while it exists (host memory).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text;

private:
    static void on_tx(const uint8_t* data, size_t size, void* context);
};

}  // namespace tavotest
