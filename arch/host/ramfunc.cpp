// Where the host firmware's code would live on the chip. The firmware (not
// arch/host, not the models) is compiled with -finstrument-functions: every
// function entry, inlined ones included, calls the hook below from inside the
// code that runs, so the hook's own return address tells the modelled board
// which code is running. Code in the `ramfunc` section is what the chip runs
// from SRAM; everything else it fetches from flash, which waits while the
// flash erases or programs. Returns are not hooked: code returning into
// flash meets the same check at its next call or register access, before
// anything it does can be seen.
#include "arch.h"

extern "C" {
void sim_set_ram_code(const void* begin, const void* end);
void sim_code_entry(const void* code, const void* fn, const void* call_site);

extern const char __start_ramfunc[] __attribute__((weak));
extern const char __stop_ramfunc[] __attribute__((weak));

void __cyg_profile_func_enter(void* fn, void* call_site);
void __cyg_profile_func_exit(void* fn, void* call_site);

__attribute__((noinline)) void __cyg_profile_func_enter(void* fn, void* call_site) {
    sim_code_entry(__builtin_return_address(0), fn, call_site);
}
void __cyg_profile_func_exit(void*, void*) {}
}

namespace {
__attribute__((constructor)) void register_ram_code() { sim_set_ram_code(__start_ramfunc, __stop_ramfunc); }
}  // namespace
