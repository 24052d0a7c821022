// Blink: the smallest useful application for the loader.
//
// It shows what an application must have to be started:
//  - a vector table at the application base whose first eight words are
//    programmed (stack pointer, reset handler, six more vectors);
//  - an application descriptor (form A) that bl_image stamps after the
//    link with the image length, the board type and two CRCs;
//  - a reload of the independent watchdog at least every ~2 s, because the
//    loader starts the watchdog just before it jumps here and nothing can
//    stop it again.
// It then blinks the status LED on PA1 at 1 Hz.
#include <cstdint>

namespace {

// ---- registers (RM0440 names) ----
constexpr uint32_t RCC_AHB2ENR = 0x40021000 + 0x4C;
constexpr uint32_t RCC_AHB2ENR_GPIOAEN = 1u << 0;
constexpr uint32_t GPIOA_MODER = 0x48000000 + 0x00;
constexpr uint32_t GPIOA_BSRR = 0x48000000 + 0x18;
constexpr uint32_t IWDG_KR = 0x40003000;
constexpr uint32_t IWDG_KR_RELOAD = 0xAAAA;
constexpr uint32_t SYST_CSR = 0xE000E010;
constexpr uint32_t SYST_RVR = 0xE000E014;
constexpr uint32_t SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0;
constexpr uint32_t SYST_CSR_CLKSOURCE = 1u << 2;  // the processor clock
constexpr uint32_t SYST_CSR_COUNTFLAG = 1u << 16;

constexpr uint32_t kLedPin = 1;                 // PA1, lit when high
constexpr uint32_t kModerOutput = 1;
constexpr uint32_t kCoreClockHz = 168000000;    // as the loader's clock set-up leaves it
constexpr uint32_t kTicksPerMs = kCoreClockHz / 1000;
constexpr uint32_t kHalfPeriodMs = 500;

inline void write(uint32_t addr, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(addr) = v; }
inline uint32_t read(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }

// Counts milliseconds by polling SysTick: the loader hands over with
// interrupts disabled, and this application needs none.
void sleep_ms(uint32_t ms) {
    while (ms--) {
        while (!(read(SYST_CSR) & SYST_CSR_COUNTFLAG)) {
        }
        write(IWDG_KR, IWDG_KR_RELOAD);
    }
}

}  // namespace

extern "C" [[noreturn]] void blink_main() {
    write(RCC_AHB2ENR, read(RCC_AHB2ENR) | RCC_AHB2ENR_GPIOAEN);
    write(GPIOA_MODER, (read(GPIOA_MODER) & ~(3u << (2 * kLedPin))) | kModerOutput << (2 * kLedPin));
    write(SYST_RVR, kTicksPerMs - 1);
    write(SYST_CVR, 0);
    write(SYST_CSR, SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE);
    for (;;) {
        write(GPIOA_BSRR, 1u << kLedPin);
        sleep_ms(kHalfPeriodMs);
        write(GPIOA_BSRR, 1u << (kLedPin + 16));
        sleep_ms(kHalfPeriodMs);
    }
}
