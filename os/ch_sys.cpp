#include "ch.h"

#include "os/board_hooks.h"

namespace {
// Read by a debugger after a halt.
const char* volatile ch_halt_reason = nullptr;
}  // namespace

void chSysHalt(const char* reason) {
    arch::disable_irq();
    ch_halt_reason = reason;
    memory_flush_all();
    system_halt_hook();
    arch::stop_here(reason);
}

const char* chSysGetHaltReason() { return ch_halt_reason; }
