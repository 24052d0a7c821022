// Reset entry of the chip. The assembly part sets what C code cannot: the
// stack pointers, the vector table, the floating-point unit and the switch
// of thread mode to the process stack; it then runs the pins and clocks
// (__early_init) and fills both stacks. The fill is in assembly because
// thread mode already runs on the process stack: C code filling it would
// overwrite its own frame. The C part then sets up the data sections and
// runs the HAL and kernel start, the constructors and main.
#include <cstdint>

#include "arch.h"
#include "memory_map.h"
#include "startup.h"
#include "stm32g4.h"

extern "C" {
extern uint32_t __main_stack_base__[], __main_stack_end__[];
extern uint32_t __process_stack_base__[], __process_stack_end__[];
extern uint32_t __textdata_base__[], __data_base__[], __data_end__[];
extern uint32_t __bss_base__[], __bss_end__[];
extern uint32_t __ram_vectors__[];
extern Vector __init_array_base__[], __init_array_end__[];
[[noreturn]] void Reset_Handler(void);
[[noreturn]] void startup_c(void);
}

extern "C" [[noreturn]] __attribute__((naked)) void Reset_Handler(void) {
    asm volatile(
        "cpsid i\n"
        "ldr r0, =__main_stack_end__\n"
        "msr msp, r0\n"
        "ldr r0, =__process_stack_end__\n"
        "msr psp, r0\n"
        // VTOR
        "ldr r0, =0xE000ED08\n"
        "ldr r1, =vector_table\n"
        "str r1, [r0]\n"
        // CPACR: full access to CP10 and CP11
        "ldr r0, =0xE000ED88\n"
        "ldr r1, [r0]\n"
        "orr r1, r1, #0x00F00000\n"
        "str r1, [r0]\n"
        "dsb\n"
        "isb\n"
        // FPCCR: automatic and lazy state preservation (ASPEN, LSPEN)
        "ldr r0, =0xE000EF34\n"
        "mov r1, #0xC0000000\n"
        "str r1, [r0]\n"
        // FPSCR and the default FPSCR (FPDSCR) 0
        "mov r1, #0\n"
        "vmsr fpscr, r1\n"
        "ldr r0, =0xE000EF3C\n"
        "str r1, [r0]\n"
        // CONTROL: process stack, floating-point context active
        "mov r0, #6\n"
        "msr control, r0\n"
        "isb\n"
        // Pins and clocks; uses only constants and registers.
        "bl __early_init\n"
        // Both stacks filled with 0x55555555 for stack-use inspection.
        "ldr r2, =0x55555555\n"
        "ldr r0, =__main_stack_base__\n"
        "ldr r1, =__main_stack_end__\n"
        "1: cmp r0, r1\n"
        "itt lo\n"
        "strlo r2, [r0], #4\n"
        "blo 1b\n"
        "ldr r0, =__process_stack_base__\n"
        "ldr r1, =__process_stack_end__\n"
        "2: cmp r0, r1\n"
        "itt lo\n"
        "strlo r2, [r0], #4\n"
        "blo 2b\n"
        "b startup_c\n");
}

static_assert(memory_map::kStackFill == 0x55555555, "the assembly fill above uses this word");
// The assembly above cannot name the register map's constants; these tie its
// literals to them.
static_assert(stm32g4::SCB_VTOR == 0xE000ED08, "the VTOR address of the assembly above");
static_assert(stm32g4::SCB_CPACR == 0xE000ED88, "the CPACR address of the assembly above");
static_assert((stm32g4::SCB_CPACR_CP10_FULL | stm32g4::SCB_CPACR_CP11_FULL) == 0x00F00000,
              "the CP10/CP11 access bits of the assembly above");
static_assert(stm32g4::FPU_FPCCR == 0xE000EF34, "the FPCCR address of the assembly above");
static_assert((stm32g4::FPU_FPCCR_ASPEN | stm32g4::FPU_FPCCR_LSPEN) == 0xC0000000,
              "the FPCCR value of the assembly above");
static_assert(stm32g4::FPU_FPDSCR == 0xE000EF3C, "the FPDSCR address of the assembly above");
static_assert((stm32g4::CONTROL_SPSEL | stm32g4::CONTROL_FPCA) == 6, "the CONTROL value of the assembly above");

// The memory map as absolute symbols, for the linker script to compare its
// own regions with (its ASSERTs): the two places that state the map cannot
// drift apart without the chip build failing. Emits no code or data.
__attribute__((used)) static void memory_map_symbols() {
    asm volatile(
        ".globl __mm_flash_base__\n.set __mm_flash_base__, %c0\n"
        ".globl __mm_crash_log_base__\n.set __mm_crash_log_base__, %c1\n"
        ".globl __mm_crash_log_end__\n.set __mm_crash_log_end__, %c2\n"
        ".globl __mm_app_base__\n.set __mm_app_base__, %c3\n"
        ".globl __mm_main_stack_base__\n.set __mm_main_stack_base__, %c4\n"
        ".globl __mm_process_stack_end__\n.set __mm_process_stack_end__, %c5\n"
        ".globl __mm_data_base__\n.set __mm_data_base__, %c6\n"
        ".globl __mm_sram_end__\n.set __mm_sram_end__, %c7\n"
        ".globl __mm_ram_vectors__\n.set __mm_ram_vectors__, %c8\n" ::"i"(memory_map::kFlashBase),
        "i"(memory_map::kCrashLogBase), "i"(memory_map::kCrashLogEnd), "i"(memory_map::kAppBase),
        "i"(memory_map::kMainStackBase), "i"(memory_map::kProcessStackEnd), "i"(memory_map::kDataBase),
        "i"(memory_map::kSramEnd), "i"(memory_map::kRamVectorsBase));
}

// Interrupts taken while the flash erases or programs must not fetch their
// vector from it: the table is copied to SRAM and VTOR moved there before
// any interrupt is enabled. The hand-off to an application sets VTOR again.
static void use_ram_vectors() {
    const uint32_t* src = reinterpret_cast<const uint32_t*>(&vector_table);
    volatile uint32_t* dst = __ram_vectors__;
    for (int i = 0; i < kVectorCount; ++i) dst[i] = src[i];
    arch::dsb();
    arch::reg_write(stm32g4::SCB_VTOR, uint32_t(reinterpret_cast<uintptr_t>(__ram_vectors__)));
    arch::dsb();
    arch::isb();
}

extern "C" [[noreturn]] void startup_c(void) {
    const uint32_t* src = __textdata_base__;
    for (volatile uint32_t* dst = __data_base__; dst < __data_end__; ++dst) *dst = *src++;
    for (volatile uint32_t* dst = __bss_base__; dst < __bss_end__; ++dst) *dst = 0;
    use_ram_vectors();
    __late_init();
    for (Vector* ctor = __init_array_base__; ctor < __init_array_end__; ++ctor) (*ctor)();
    // main never returns; statics are never destroyed (the linker script
    // leaves their destructors out).
    main();
    arch::stop_here("main returned");
}
