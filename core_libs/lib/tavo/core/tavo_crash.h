#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The message word: 0 "Fatal Error", 1 "tavo_assert failed", 2 "tavo_check failed", any
 * other value the address of the message text. */
__attribute__((noreturn)) void __tavo_crash_implementation(uintptr_t message_word);

#define tavo_crash(message) __tavo_crash_implementation((uintptr_t)(const char*)(message))

#define tavo_assert(condition)                          \
    do {                                                \
        if(__builtin_expect(!(condition), 0)) {         \
            __tavo_crash_implementation(1);             \
        }                                               \
    } while(0)

#define tavo_check(condition)                           \
    do {                                                \
        if(__builtin_expect(!(condition), 0)) {         \
            __tavo_crash_implementation(2);             \
        }                                               \
    } while(0)

/* Written only by the crash routine. The registers are the host's stand-ins, see
 * tavo_crash.cpp. */
extern const char* __tavo_check_message;
extern uintptr_t __tavo_check_registers[13];

/* Replaceable hook, called by the crash routine after the figures. */
void tavo_crash_handler(void);

/* True from the start of a crash report on: the report's output bypasses the log mutex. */
bool tavo_crash_is_reporting(void);

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} TavoCriticalInfo;

void __tavo_critical_enter(TavoCriticalInfo* info);
void __tavo_critical_exit(TavoCriticalInfo* info);

#ifdef __cplusplus
}

/* Brackets a short block with __tavo_critical_enter / __tavo_critical_exit. */
class TavoCriticalGuard {
public:
    TavoCriticalGuard() { __tavo_critical_enter(&info); }
    ~TavoCriticalGuard() { __tavo_critical_exit(&info); }
    TavoCriticalGuard(const TavoCriticalGuard&) = delete;
    TavoCriticalGuard& operator=(const TavoCriticalGuard&) = delete;

private:
    TavoCriticalInfo info;
};
#endif
