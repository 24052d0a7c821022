// Reset entry of the host build: what the chip's assembly start-up does to
// the core, done on the modelled core, then the same C-level order. The
// firmware's static variables were reset by the runner before this call
// (the host equivalent of copying .data and clearing .bss), and its one
// static constructor ran when the library was loaded.
#include "arch.h"
#include "memory_map.h"
#include "startup.h"
#include "stm32g4.h"

namespace {

using namespace stm32g4;

constexpr uint32_t kCpacrCp10Cp11Full = SCB_CPACR_CP10_FULL | SCB_CPACR_CP11_FULL;
constexpr uint32_t kFpccrAspenLspen = FPU_FPCCR_ASPEN | FPU_FPCCR_LSPEN;
constexpr uint32_t kControlPspFpca = CONTROL_SPSEL | CONTROL_FPCA;

void fill_stacks() {
    for (uint32_t a = memory_map::kMainStackBase; a < memory_map::kProcessStackEnd; a += 4)
        arch::mem_write32(a, memory_map::kStackFill);
}

}  // namespace

extern "C" void arch_host_reset_entry();
extern "C" void arch_host_reset_entry() {
    arch::disable_irq();
    sim_core_set(arch::kMsp, memory_map::kMainStackEnd);
    sim_core_set(arch::kPsp, memory_map::kProcessStackEnd);
    sim_set_vectors(vector_table.entry, kVectorCount);
    arch::reg_write(SCB_VTOR, memory_map::kFlashBase);
    arch::reg_write(SCB_CPACR, arch::reg_read(SCB_CPACR) | kCpacrCp10Cp11Full);
    arch::reg_write(FPU_FPCCR, kFpccrAspenLspen);
    arch::reg_write(FPU_FPDSCR, 0);
    sim_core_set(arch::kControl, kControlPspFpca);
    __early_init();
    fill_stacks();
    // The host keeps calling the table of host function pointers; VTOR
    // tells the modelled core where the chip would fetch vectors from.
    arch::reg_write(SCB_VTOR, memory_map::kRamVectorsBase);
    __late_init();
    main();
    arch::stop_here("main returned");
}

// The symbols the chip's vector table takes from the linker and crt0.
extern "C" void __main_stack_end__(void) {}
extern "C" [[noreturn]] void Reset_Handler(void) {
    arch_host_reset_entry();
    arch::stop_here("main returned");
}
