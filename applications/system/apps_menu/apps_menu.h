/* The applications menu: the rows of the main application table on both displays; a short Ok
 * or Start asks the desktop for the focused one. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t apps_menu_app(void* arg);

#ifdef __cplusplus
}
#endif
