#pragma once

/* A bridge between one local pipe and the radio coprocessor's own shell, over the link's shell
 * channel. One session at a time, opened from this side, closed by either side. */

#include <stdbool.h>
#include <stdint.h>

#include <containers/pipe.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_INTERCOM "cli_intercom"

typedef enum : uint8_t {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

typedef struct CliIntercom CliIntercom;

int32_t cli_intercom_srv(void* context);
/* Attaches `pipe` as the session and opens the coprocessor's shell; the caller uses the other
 * end of the pipe, and closing it ends the session. */
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe);
/* Returns once the session ended (either side closed it, or the link failed), or at once
 * without one; false when the link failed (the last session's end, without one). */
bool cli_intercom_join(CliIntercom* cli_intercom);

#ifdef __cplusplus
}
#endif
