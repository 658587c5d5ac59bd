/* The GUI test: one entry of each kind of the settings list (selectors, spinboxes, a timebox, a
 * switch) on the front display. Every change is logged under "GuiTest"; nothing is stored. A
 * Back outside editing ends it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t gui_test_app(void* arg);

#ifdef __cplusplus
}
#endif
