// Boots the runtime and the hardware layer's early phase (before the scheduler, as main does)
// and runs a test body in the thread "test". One boot per process: tests are registered one
// process per case.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace haltest {

// `before_scheduler` runs after tavo_hal_init_early, before the kernel starts.
void run(const std::function<void()>& body, const std::function<void()>& before_scheduler = {});

// Collects what reaches the log handlers while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text;

private:
    static void on_tx(const uint8_t* data, size_t size, void* context);
};

}  // namespace haltest
