// The vector table: initial stack pointer, 15 system exceptions and 104
// interrupt lines, filled by exception and IRQ number. Every vector without
// a handler of its own leads to the shared stub, which calls
// _unhandled_exception.
#include "arch.h"
#include "startup.h"
#include "stm32g4.h"

using namespace stm32g4;

extern "C" {

void __main_stack_end__(void);  // a linker symbol; only its address is used
[[noreturn]] void Reset_Handler(void);

// Kept as a function of its own so that a debugger finds the processor
// stopped under this name, whichever vector led here.
[[noreturn]] __attribute__((noinline, used)) void _unhandled_exception(void) { arch::stop_here("unhandled exception"); }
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

}  // extern "C"

namespace {

// Exception numbers of the system entries; IRQ n is exception 16 + n.
constexpr uint32_t kInitialStack = 0;
constexpr uint32_t kReset = 1;
constexpr uint32_t kNmi = 2;
constexpr uint32_t kHardFault = 3;
constexpr uint32_t kMemManage = 4;
constexpr uint32_t kBusFault = 5;
constexpr uint32_t kUsageFault = 6;
constexpr uint32_t kSvCall = 11;
constexpr uint32_t kPendSv = 14;
constexpr uint32_t kIrqBase = 16;
constexpr uint32_t kIrqLines = 104;

// IRQ numbers the reference manual gives for lines with a handler here.
constexpr uint32_t kExti1Irq = EXTI0_IRQn + 1;
constexpr uint32_t kExti2Irq = EXTI0_IRQn + 2;
constexpr uint32_t kExti3Irq = EXTI0_IRQn + 3;
constexpr uint32_t kExti4Irq = EXTI0_IRQn + 4;
constexpr uint32_t kFdcan1It0Irq = 21;
constexpr uint32_t kFdcan1It1Irq = 22;

static_assert(kIrqBase + kIrqLines == uint32_t(kVectorCount), "16 system entries and 104 interrupt lines");

constexpr uint32_t irq(uint32_t n) { return kIrqBase + n; }

constexpr VectorTable make_vector_table() {
    VectorTable t{};
    for (Vector& v : t.entry) v = unhandled_vector_stub;
    t.entry[kInitialStack] = __main_stack_end__;
    t.entry[kReset] = Reset_Handler;
    t.entry[kNmi] = NMI_Handler;
    t.entry[kHardFault] = HardFault_Handler;
    t.entry[kMemManage] = MemManage_Handler;
    t.entry[kBusFault] = HardFault_Handler;
    t.entry[kUsageFault] = UsageFault_Handler;
    t.entry[kSvCall] = SVC_Handler;
    t.entry[kPendSv] = PendSV_Handler;  // SysTick stays on the stub: the system timer is TIM2
    t.entry[irq(EXTI0_IRQn)] = Vector58;
    t.entry[irq(kExti1Irq)] = Vector5C;
    t.entry[irq(kExti2Irq)] = Vector60;
    t.entry[irq(kExti3Irq)] = Vector64;
    t.entry[irq(kExti4Irq)] = Vector68;
    t.entry[irq(kFdcan1It0Irq)] = Vector94;
    t.entry[irq(kFdcan1It1Irq)] = Vector98;
    t.entry[irq(EXTI9_5_IRQn)] = Vector9C;
    t.entry[irq(TIM2_IRQn)] = VectorB0;
    t.entry[irq(USART1_IRQn)] = VectorD4;
    t.entry[irq(EXTI15_10_IRQn)] = VectorE0;
    return t;
}

// Evaluated by the compiler: the table is constant data, no start-up code.
constexpr VectorTable kVectorTable = make_vector_table();

}  // namespace

extern "C" __attribute__((section(".vectors"), used)) const VectorTable vector_table = kVectorTable;
