/* The global command registry, published as the record "cli", and the shell's greeting. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start hook: fills a registry with the build-time command table and publishes it. */
void cli_on_system_start(void);
/* A CliShellMotd. */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
