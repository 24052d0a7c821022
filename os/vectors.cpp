// The vector table: initial stack pointer, 15 system exceptions and 104
// interrupt lines. Every vector without a handler of its own leads to the
// shared stub, which calls _unhandled_exception.
#include "arch.h"
#include "startup.h"

extern "C" {

void __main_stack_end__(void);  // a linker symbol; only its address is used
[[noreturn]] void Reset_Handler(void);

// Kept as a function of its own so that a debugger finds the processor
// stopped under this name, whichever vector led here.
[[noreturn]] __attribute__((noinline, used)) void _unhandled_exception(void) {
    arch::stop_here("unhandled exception");
}
void unhandled_vector_stub(void) { _unhandled_exception(); }

#define ORVEL_DEFAULT_HANDLER(name) void name(void) __attribute__((weak, alias("unhandled_vector_stub")))
ORVEL_DEFAULT_HANDLER(NMI_Handler);
ORVEL_DEFAULT_HANDLER(HardFault_Handler);
ORVEL_DEFAULT_HANDLER(MemManage_Handler);
ORVEL_DEFAULT_HANDLER(UsageFault_Handler);
ORVEL_DEFAULT_HANDLER(SVC_Handler);
ORVEL_DEFAULT_HANDLER(PendSV_Handler);
ORVEL_DEFAULT_HANDLER(Vector58);
ORVEL_DEFAULT_HANDLER(Vector5C);
ORVEL_DEFAULT_HANDLER(Vector60);
ORVEL_DEFAULT_HANDLER(Vector64);
ORVEL_DEFAULT_HANDLER(Vector68);
ORVEL_DEFAULT_HANDLER(Vector94);
ORVEL_DEFAULT_HANDLER(Vector98);
ORVEL_DEFAULT_HANDLER(Vector9C);
ORVEL_DEFAULT_HANDLER(VectorB0);
ORVEL_DEFAULT_HANDLER(VectorD4);
ORVEL_DEFAULT_HANDLER(VectorE0);
#undef ORVEL_DEFAULT_HANDLER

// Exception numbers of the table (16 system entries, then IRQ n at 16 + n).
constexpr int kIrqBase = 16;

__attribute__((section(".vectors"), used)) const Vector vector_table[kVectorCount] = {
    __main_stack_end__,
    reinterpret_cast<Vector>(Reset_Handler),
    NMI_Handler,
    HardFault_Handler,      // HardFault
    MemManage_Handler,      // MemManage
    HardFault_Handler,      // BusFault
    UsageFault_Handler,     // UsageFault
    unhandled_vector_stub,  // 7 to 10: reserved
    unhandled_vector_stub,
    unhandled_vector_stub,
    unhandled_vector_stub,
    SVC_Handler,
    unhandled_vector_stub,  // DebugMonitor
    unhandled_vector_stub,  // reserved
    PendSV_Handler,
    unhandled_vector_stub,  // SysTick: the system timer is TIM2
    // IRQ 0 to 5
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub,
    // IRQ 6 to 10: EXTI lines 0 to 4
    Vector58, Vector5C, Vector60, Vector64, Vector68,
    // IRQ 11 to 20
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    // IRQ 21, 22: FDCAN1 lines 0 and 1; IRQ 23: EXTI lines 5 to 9
    Vector94, Vector98, Vector9C,
    // IRQ 24 to 27
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    // IRQ 28: TIM2
    VectorB0,
    // IRQ 29 to 36
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    // IRQ 37: USART1
    VectorD4,
    // IRQ 38, 39
    unhandled_vector_stub, unhandled_vector_stub,
    // IRQ 40: EXTI lines 10 to 15
    VectorE0,
    // IRQ 41 to 103
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
    unhandled_vector_stub, unhandled_vector_stub, unhandled_vector_stub,
};

static_assert(kIrqBase + 104 == kVectorCount, "16 system entries and 104 interrupt lines");

}  // extern "C"
