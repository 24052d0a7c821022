// Host build only, compiled into the firmware library (not the test support
// library): entry points for tests into firmware functions that
// arch/host/firmware.map keeps private, because under their own names they
// would take the place of the host's (the C library's free and its hook).
// Nothing in the firmware calls these; the chip build has none of them.
#pragma once

extern "C" {

// Calls the firmware's __wrap__free_r(reent, ptr) exactly as the C library
// would; that in turn hands ptr to the firmware's own free. Returns what
// they return: nothing.
void orvel_host_wrap_free_r(void* reent, void* ptr);
}
