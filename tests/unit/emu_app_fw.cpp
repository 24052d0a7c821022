// A test application for the emulator runner's hand-off: the loader starts
// it like any application (vector table and a form A descriptor at the
// application base, stamped by the test), and it does what TAMP_BKP1R says:
//   kReloadThenStop  reloads the watchdog for kReloadMs, then stops
//                    reloading and waits (the watchdog must reset it)
//   kResetWithMagic  writes TAMP_BKP2R into TAMP_BKP0R (the boot magic) and
//                    resets through AIRCR.SYSRESETREQ
//   kFault           executes an undefined instruction in app_fault
// anything else: reloads the watchdog for good.
#include <cstdint>

namespace {

constexpr uint32_t RCC_APB1ENR1 = 0x40021058, RCC_APB1ENR1_PWREN = 1u << 28;
constexpr uint32_t PWR_CR1 = 0x40007000, PWR_CR1_DBP = 1u << 8;
constexpr uint32_t TAMP_BKP0R = 0x40002500, TAMP_BKP1R = 0x40002504, TAMP_BKP2R = 0x40002508;
constexpr uint32_t IWDG_KR = 0x40003000, IWDG_KR_RELOAD = 0xAAAA;
constexpr uint32_t SCB_AIRCR = 0xE000ED0C, AIRCR_VECTKEY = 0x05FA0000, AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0, SYST_CSR_CLKSOURCE = 1u << 2, SYST_CSR_COUNTFLAG = 1u << 16;
constexpr uint32_t kTicksPerMs = 168000000 / 1000;  // the loader leaves the core at 168 MHz
constexpr uint32_t kReloadMs = 200;

enum Action : uint32_t { kReloadThenStop = 1, kResetWithMagic = 2, kFault = 3 };

inline void write(uint32_t addr, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(addr) = v; }
inline uint32_t read(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }

void reload_for_ms(uint32_t ms) {
    write(SYST_RVR, kTicksPerMs - 1);
    write(SYST_CVR, 0);
    write(SYST_CSR, SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE);
    while (ms--) {
        while (!(read(SYST_CSR) & SYST_CSR_COUNTFLAG)) {
        }
        write(IWDG_KR, IWDG_KR_RELOAD);
    }
}

}  // namespace

extern "C" {

[[noreturn]] void app_reset();
[[noreturn]] void app_park();

__attribute__((noinline)) void app_fault() { asm volatile("udf #0"); }

void app_park() {
    for (;;) {
    }
}

void app_reset() {
    switch (read(TAMP_BKP1R)) {
        case kReloadThenStop:
            reload_for_ms(kReloadMs);
            app_park();
        case kResetWithMagic:
            write(RCC_APB1ENR1, read(RCC_APB1ENR1) | RCC_APB1ENR1_PWREN);
            write(PWR_CR1, read(PWR_CR1) | PWR_CR1_DBP);
            write(TAMP_BKP0R, read(TAMP_BKP2R));
            write(SCB_AIRCR, AIRCR_VECTKEY | AIRCR_SYSRESETREQ);
            app_park();
        case kFault:
            app_fault();
            app_park();
        default:
            for (;;) reload_for_ms(1);
    }
}

extern uint32_t __stack_end__[];

using Vector = void (*)();
// Words 0..7 programmed, as the loader requires; every exception parks.
__attribute__((used, section(".vectors"))) const Vector vectors[8] = {
    reinterpret_cast<Vector>(__stack_end__), app_reset, app_park, app_park, app_park, app_park, app_park, nullptr};

// Form A descriptor: the signature the loader searches for; the test
// stamps length, board type and CRCs.
__attribute__((used, section(".app_descriptor")))
const uint8_t descriptor[36] = {0x40, 0xa2, 0xe4, 0xf1, 0x64, 0x68, 0x91, 0x06};
}
