#pragma once

/* The build-time tables: services started at boot, applications, start hooks, shell commands.
 * Each has a row count beside it; code iterates up to the count. */

#include <stddef.h>
#include <stdint.h>

#include "cli.h"
#include "tavo_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ZelkoraInternalApplicationFlagDefault = 0,
    ZelkoraInternalApplicationFlagInsomniaSafe = 1,
} ZelkoraInternalApplicationFlag;

typedef struct {
    TavoThreadCallback app;
    const char* name;
    const char* appid;
    size_t stack_size;
    ZelkoraInternalApplicationFlag flags;
} ZelkoraInternalApplication;

typedef void (*ZelkoraInternalOnStartHook)(void);

typedef struct {
    CliCommandExecuteCallback callback;
    const char* name;
    size_t stack_size;
    CliCommandFlag flags;
} ZelkoraInternalCommandApplication;

extern const ZelkoraInternalApplication ZELKORA_SERVICES[];
extern const size_t ZELKORA_SERVICES_COUNT;

extern const ZelkoraInternalApplication ZELKORA_APPS[];
extern const size_t ZELKORA_APPS_COUNT;

extern const ZelkoraInternalApplication ZELKORA_SYSTEM_APPS[];
extern const size_t ZELKORA_SYSTEM_APPS_COUNT;

extern const ZelkoraInternalApplication ZELKORA_DEBUG_APPS[];
extern const size_t ZELKORA_DEBUG_APPS_COUNT;

extern const ZelkoraInternalApplication ZELKORA_SETTINGS_APPS[];
extern const size_t ZELKORA_SETTINGS_APPS_COUNT;

extern const ZelkoraInternalOnStartHook ZELKORA_ON_SYSTEM_START[];
extern const size_t ZELKORA_ON_SYSTEM_START_COUNT;

extern const ZelkoraInternalCommandApplication ZELKORA_CLI_COMMANDS[];
extern const size_t ZELKORA_CLI_COMMANDS_COUNT;

/* The application the loader starts after the start hooks; "" for none. */
extern const char* ZELKORA_AUTORUN_APP_NAME;

#ifdef __cplusplus
}
#endif
