// Board hook of the boot sequence.
#pragma once

// Runs first in main, before any input of the boot decision is read and
// before anything is started. A board that needs to set something up that
// early (a power switch, a pin held by the application) does it here.
// Does nothing on this board.
void custom_startup();
