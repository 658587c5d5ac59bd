#pragma once

#include <stdint.h>

#include "version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Body of the thread "Init": the hardware, the console, the services; then the scrubber. */
int32_t init_task(void* context);
/* The banner, the boot mode, the services, "Startup complete". */
void zelkora_init(void);
void zelkora_print_version(const char* target, const Version* version);
/* Starts the rows of ZELKORA_SERVICES in table order. */
void zelkora_init_services(void);

#ifdef __cplusplus
}
#endif
