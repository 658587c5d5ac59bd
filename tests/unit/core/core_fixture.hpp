// Boots the runtime on the kernel (tavo_init, an "Init" thread that becomes the scrubber, the
// scheduler) and runs a test body in the thread "test". A started scheduler is global to the
// process: each process boots once, so tests are registered one process per case.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tavo_log.h"
#include "tavo_thread.h"

namespace coretest {

// Runs body in the TavoThread "test" (priority Normal) and returns once it finished.
void run(const std::function<void()>& body);

// Runs body at once in an interrupt handler (NVIC level 10, inside the kernel's mask).
void run_in_isr(const std::function<void()>& body);

// Starts a TavoThread running body; the caller joins and frees it.
TavoThread* spawn(const char* name, TavoThreadPriority priority, std::function<void()> body);

// Collects what reaches the log handlers while it exists (host memory).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text;

private:
    static void on_tx(const uint8_t* data, size_t size, void* context);
};

}  // namespace coretest

// The firmware's C library entry points as host code reaches them in the firmware object.
extern "C" {
void* __firmware_malloc(size_t size);
void* __firmware_calloc(size_t count, size_t size);
void* __firmware_realloc(void* pointer, size_t size);
void __firmware_free(void* pointer);
char* __firmware_strdup(const char* text);
int __firmware_printf(const char* format, ...);
int __firmware_snprintf(char* buffer, size_t size, const char* format, ...);
int __firmware_puts(const char* text);
int __firmware_getchar(void);
int __firmware_fflush(FILE* stream);
void __firmware_abort(void);
void __firmware___assert_fail(const char* expression, const char* file, unsigned int line,
                              const char* function);
}
