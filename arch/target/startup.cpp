// Reset entry of the chip. The assembly part sets what C code cannot: the
// stack pointers, the vector table, the floating-point unit and the switch
// of thread mode to the process stack. The C part then runs the start-up
// order: pins and clocks, stack fill, data sections, HAL and kernel,
// constructors, main.
#include <cstdint>

#include "arch.h"
#include "memory_map.h"
#include "startup.h"

extern "C" {
extern uint32_t __main_stack_base__[], __main_stack_end__[];
extern uint32_t __process_stack_base__[], __process_stack_end__[];
extern uint32_t __textdata_base__[], __data_base__[], __data_end__[];
extern uint32_t __bss_base__[], __bss_end__[];
extern Vector __init_array_base__[], __init_array_end__[];
extern Vector __fini_array_base__[], __fini_array_end__[];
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
        "b startup_c\n");
}

namespace {

void fill(uint32_t* from, uint32_t* to, uint32_t value) {
    for (volatile uint32_t* p = from; p < to; ++p) *p = value;
}

}  // namespace

extern "C" [[noreturn]] void startup_c(void) {
    __early_init();
    fill(__main_stack_base__, __main_stack_end__, memory_map::kStackFill);
    fill(__process_stack_base__, __process_stack_end__, memory_map::kStackFill);
    const uint32_t* src = __textdata_base__;
    for (volatile uint32_t* dst = __data_base__; dst < __data_end__; ++dst) *dst = *src++;
    fill(__bss_base__, __bss_end__, 0);
    __late_init();
    for (Vector* ctor = __init_array_base__; ctor < __init_array_end__; ++ctor) (*ctor)();
    main();
    for (Vector* dtor = __fini_array_base__; dtor < __fini_array_end__; ++dtor) (*dtor)();
    arch::stop_here("main returned");
}
