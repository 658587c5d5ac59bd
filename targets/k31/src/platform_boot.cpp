#include "platform_boot.h"

// Placeholder until the update stage loader exists: returns at once, as a failed load does.
void platform_boot_to_update(void) {}
