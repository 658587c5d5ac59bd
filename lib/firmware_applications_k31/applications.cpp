#include "applications.h"

// The tables themselves are generated from the folders' manifests.

const char* ZELKORA_AUTORUN_APP_NAME = "";
