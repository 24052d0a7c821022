// The LED pins of module support.
#include "arch.h"
#include "support.h"

namespace {

constexpr uint32_t GPIOA_ODR = 0x48000014;
constexpr uint32_t GPIOA_BSRR = 0x48000018;
constexpr uint32_t kStatusLedPin = 1u << 1;                 // PA1
constexpr uint32_t kBsrrResetShift = 16;

}  // namespace

void led_on(uint32_t led) {
    if (led != kStatusLed) return;
    arch::reg_write(GPIOA_BSRR, kStatusLedPin);
}

void led_off(uint32_t led) {
    if (led != kStatusLed) return;
    arch::reg_write(GPIOA_BSRR, kStatusLedPin << kBsrrResetShift);
}

void led_toggle(uint32_t led) {
    if (led != kStatusLed) return;
    arch::reg_write(GPIOA_ODR, arch::reg_read(GPIOA_ODR) ^ kStatusLedPin);
}
