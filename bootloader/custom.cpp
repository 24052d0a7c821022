#include "bootloader/custom.h"

// This board needs nothing before the boot decision.
void custom_startup() {}
