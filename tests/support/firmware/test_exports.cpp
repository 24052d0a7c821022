/*
 * Hands a test's call on to the library's own __wrap__free_r.
 */
#include "test_exports.h"

#include "board/malloc.h"

extern "C" void orvel_host_wrap_free_r(void* reent, void* ptr) { __wrap__free_r(reent, ptr); }
