/*
 * Declares levelled printf-style logging, raw text output and the handlers that receive the
 * resulting bytes; the TAVO_LOG macros fix the level and pass tag and format on.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The order carries meaning: a line is printed when its level is not above the current one, so a
   new level must be placed by its detail. */
typedef enum {
    TavoLogLevelDefault = 0,
    TavoLogLevelNone = 1,
    TavoLogLevelError = 2,
    TavoLogLevelWarn = 3,
    TavoLogLevelInfo = 4,
    TavoLogLevelDebug = 5,
    TavoLogLevelTrace = 6,
} TavoLogLevel;

typedef struct {
    const char* name;
    TavoLogLevel level;
} TavoLogLevelDescription;

/* Must match the number of table entries: a larger count would leave entries with a null name,
   which the lookup by name passes to strcmp. */
#define TAVO_LOG_LEVEL_COUNT 7
extern const TavoLogLevelDescription TAVO_LOG_LEVEL_DESCRIPTIONS[TAVO_LOG_LEVEL_COUNT];

typedef void (*TavoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/* Callback and context together identify a handler, so removal needs the same pair that was added. */
typedef struct {
    TavoLogHandlerCallback callback;
    void* context;
} TavoLogHandler;

void tavo_log_init(void);
void tavo_log_set_level(TavoLogLevel level);
TavoLogLevel tavo_log_get_level(void);

void tavo_log_print_format(TavoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

bool tavo_log_add_handler(TavoLogHandler handler);
bool tavo_log_remove_handler(TavoLogHandler handler);

void tavo_log_tx(const uint8_t* data, size_t size);
void tavo_log_puts(const char* text);
void tavo_log_putu32(uint32_t value);
void tavo_log_puthex32(uint32_t value);

bool tavo_log_level_to_string(TavoLogLevel level, const char** name_out);
bool tavo_log_level_from_string(const char* name, TavoLogLevel* level_out);

#define TAVO_LOG_E(tag, ...) tavo_log_print_format(TavoLogLevelError, (tag), __VA_ARGS__)
#define TAVO_LOG_W(tag, ...) tavo_log_print_format(TavoLogLevelWarn, (tag), __VA_ARGS__)
#define TAVO_LOG_I(tag, ...) tavo_log_print_format(TavoLogLevelInfo, (tag), __VA_ARGS__)
#define TAVO_LOG_D(tag, ...) tavo_log_print_format(TavoLogLevelDebug, (tag), __VA_ARGS__)
#define TAVO_LOG_T(tag, ...) tavo_log_print_format(TavoLogLevelTrace, (tag), __VA_ARGS__)

#ifdef __cplusplus
}
#endif
