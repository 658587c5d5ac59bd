/* The loader runs at most one application at a time, by display name or appid, and runs the
 * start hooks and the autorun application at boot. Record "loader". */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "tavo_pubsub.h"
#include "tavo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

typedef struct Loader Loader;

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorInternal = 4,
} LoaderStatus;

typedef enum {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1,
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventType;

typedef struct {
    uint8_t type; /* LoaderEventType */
} LoaderEvent;

/* args and error_message may be NULL; error_message gets "App started" or the error text. */
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, TavoString* error_message);
/* Sends the exit signal; the end is announced by LoaderEventTypeApplicationStopped. Ok for any
 * running application: one whose loop does not run yet gets the signal once it does, and one
 * that is not running its loop 3 s later halts the system. */
LoaderStatus loader_stop(Loader* loader);
/* True while an application thread exists. */
bool loader_is_locked(Loader* loader);
/* The running application's display name; false (name untouched) when none runs. */
bool loader_get_application_name(Loader* loader, TavoString* name);
/* Events are LoaderEvent*, delivered in the loader's thread: never call the loader from them. */
TavoPubSub* loader_get_pubsub(Loader* loader);

/* Service entry of "LoaderSrv". */
int32_t loader_srv(void* context);

#ifdef __cplusplus
}
#endif
