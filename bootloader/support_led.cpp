// The LED pins of module support.
#include "arch.h"
#include "board/board_config.h"
#include "stm32g4.h"
#include "support.h"

using namespace stm32g4;

namespace {

constexpr uint32_t kStatusLedPort = gpio_base(board_config::kStatusLedPortIndex);
constexpr uint32_t kStatusLedPin = board_config::kStatusLedPin;

}  // namespace

void led_on(uint32_t led) {
    if (led != kStatusLed) return;
    // BSRR acts only on bits written as one, so no read is needed and the port's other pins keep
    // their level.
    arch::reg_write(kStatusLedPort + GPIO_BSRR, kStatusLedPin);
}

void led_off(uint32_t led) {
    if (led != kStatusLed) return;
    // The reset bits sit above the set bits in BSRR, hence the shift.
    arch::reg_write(kStatusLedPort + GPIO_BSRR, kStatusLedPin << GPIO_BSRR_BR_Pos);
}

void led_toggle(uint32_t led) {
    if (led != kStatusLed) return;
    arch::reg_write(kStatusLedPort + GPIO_ODR, arch::reg_read(kStatusLedPort + GPIO_ODR) ^ kStatusLedPin);
}
