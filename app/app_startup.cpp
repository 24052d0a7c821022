// The kit's reset entry. Started by the loader (or by a debugger at
// word 1), it makes the state the application relies on whatever came
// before: its own stacks and vector table, the FPU usable, thread mode on
// the process stack, BASEPRI 0; then the data sections, the static
// constructors and main(), with interrupts still disabled.
#include <cstdint>

extern "C" {
extern uint32_t __data_load__[], __data_base__[], __data_end__[];
extern uint32_t __bss_base__[], __bss_end__[];
using AppCtor = void (*)();
extern AppCtor __init_array_base__[], __init_array_end__[];
[[noreturn]] void Reset_Handler(void);
[[noreturn]] void app_start_c(void);
int main();
}

// The literals below are the register map's SCB_VTOR (0xE000ED08),
// SCB_CPACR (0xE000ED88) with CP10/CP11 full access, and CONTROL_SPSEL (2):
// the assembly cannot name the constants.
extern "C" [[noreturn]] __attribute__((naked)) void Reset_Handler(void) {
    asm volatile(
        "cpsid i\n"
        "ldr r0, =__main_stack_end__\n"
        "msr msp, r0\n"
        "ldr r0, =__process_stack_end__\n"
        "msr psp, r0\n"
        "ldr r0, =0xE000ED08\n"
        "ldr r1, =__app_vectors__\n"
        "str r1, [r0]\n"
        "ldr r0, =0xE000ED88\n"
        "ldr r1, [r0]\n"
        "orr r1, r1, #0x00F00000\n"
        "str r1, [r0]\n"
        "dsb\n"
        "isb\n"
        "movs r0, #2\n"
        "msr control, r0\n"
        "isb\n"
        "movs r0, #0\n"
        "msr basepri, r0\n"
        "b app_start_c\n");
}

extern "C" [[noreturn]] void app_start_c(void) {
    const uint32_t* src = __data_load__;
    for (volatile uint32_t* dst = __data_base__; dst < __data_end__; ++dst) *dst = *src++;
    for (volatile uint32_t* dst = __bss_base__; dst < __bss_end__; ++dst) *dst = 0;
    for (AppCtor* ctor = __init_array_base__; ctor < __init_array_end__; ++ctor) (*ctor)();
    main();
    for (;;) {
    }
}
