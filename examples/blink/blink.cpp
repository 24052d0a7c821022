// Blink: the smallest useful application for the loader.
//
// It has what every application needs (app/app.h): a vector table at the
// application base whose first eight words are programmed, the kit's
// descriptor (stamped after the link), and a reload of the independent
// watchdog at least every ~2 s, because the loader starts the watchdog just
// before it jumps here and nothing can stop it again. It then blinks the
// status LED at 1 Hz, counting milliseconds on SysTick: it enables no
// interrupt.
#include <cstdint>

#include "app/app.h"
#include "arch.h"
#include "board/board_config.h"
#include "stm32g4.h"

using namespace stm32g4;

extern "C" {
extern uint32_t __main_stack_end__[];
[[noreturn]] void Reset_Handler();
void Default_Handler();
}

namespace {

constexpr uint32_t SYST_CSR = 0xE000E010;
constexpr uint32_t SYST_RVR = 0xE000E014;
constexpr uint32_t SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0;
constexpr uint32_t SYST_CSR_CLKSOURCE = 1u << 2;  // the processor clock
constexpr uint32_t SYST_CSR_COUNTFLAG = 1u << 16;

constexpr uint32_t kLedPort = gpio_base(board_config::kStatusLedPortIndex);
constexpr uint32_t kModerBits = 3;
constexpr uint32_t kModerOutput = 1;
constexpr uint32_t kCoreClockHz = 168000000;  // as the loader's clock set-up leaves it
constexpr uint32_t kTicksPerMs = kCoreClockHz / 1000;
constexpr uint32_t kHalfPeriodMs = 500;

void sleep_ms(uint32_t ms) {
    while (ms--) {
        while (!(arch::reg_read(SYST_CSR) & SYST_CSR_COUNTFLAG)) {
        }
        app::watchdog_reload();
    }
}

}  // namespace

// Any unexpected exception parks the core; the watchdog then resets it, and
// the loader stays resident after a watchdog reset.
extern "C" void Default_Handler() {
    for (;;) {
    }
}

using Vector = void (*)();

// Core exceptions only. Words 0..7 must all be programmed for the loader to
// start the image; word 7 is reserved by the architecture and holds 0.
__attribute__((used, section(".vectors"))) const Vector vector_table[16] = {
    reinterpret_cast<Vector>(__main_stack_end__),
    Reset_Handler,
    Default_Handler,  // NMI
    Default_Handler,  // HardFault
    Default_Handler,  // MemManage
    Default_Handler,  // BusFault
    Default_Handler,  // UsageFault
    nullptr,          // reserved
    nullptr,
    nullptr,
    nullptr,
    Default_Handler,  // SVCall
    Default_Handler,  // DebugMonitor
    nullptr,
    Default_Handler,  // PendSV
    Default_Handler,  // SysTick
};

int main() {
    const uint32_t shift = 2 * board_config::kStatusLedPinNumber;
    arch::reg_set(RCC_AHB2ENR, RCC_AHB2ENR_GPIOAEN);
    arch::reg_write(kLedPort + GPIO_MODER,
                    (arch::reg_read(kLedPort + GPIO_MODER) & ~(kModerBits << shift)) | kModerOutput << shift);
    arch::reg_write(SYST_RVR, kTicksPerMs - 1);
    arch::reg_write(SYST_CVR, 0);
    arch::reg_write(SYST_CSR, SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE);
    for (;;) {
        arch::reg_write(kLedPort + GPIO_BSRR, board_config::kStatusLedPin);
        sleep_ms(kHalfPeriodMs);
        arch::reg_write(kLedPort + GPIO_BSRR, board_config::kStatusLedPin << GPIO_BSRR_BR_Pos);
        sleep_ms(kHalfPeriodMs);
    }
}
