// GPIO ports A to G (0x48000000 + 0x400 * n): MODER, OTYPER, OSPEEDR,
// PUPDR, IDR, ODR, BSRR, LCKR, AFRL, AFRH, BRR with the reset values of the
// manual, the lock sequence, and pin levels over time.
//
// A pin's level is what the pin does outside the chip: driven high or low
// by an output (push-pull, or open-drain pulling low), held by the pull
// resistor, set by a test as an external input, or floating. The model
// knows nothing of what the board wires to a pin: observers hear of every
// change of a pin's level or drive (the host board turns PA1 into "led").
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "machine.h"

namespace sim {

constexpr int kGpioPorts = 7;  // A to G
constexpr uint32_t kGpioBase = 0x48000000;
constexpr uint32_t kGpioStride = 0x400;

namespace gpio {
constexpr uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14, BSRR = 0x18,
                   LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24, BRR = 0x28;
constexpr int A = 0, B = 1, C = 2, D = 3, E = 4, F = 5, G = 6;
}  // namespace gpio

enum class PinLevel { Floating, Low, High };

// What pin `pin` (0..15) of port `port` (gpio::A..G) is at now.
PinLevel gpio_pin_level(int port, int pin);
// True when the chip drives the pin as an output (push-pull either way, or
// open-drain low), as opposed to pulls, alternate functions and inputs.
bool gpio_pin_driven(int port, int pin);
// The register at `offset` as the firmware would read it, without the cost
// of a bus access.
uint32_t gpio_peek(int port, uint32_t offset);

// Level a test applies from outside to a pin (seen in IDR unless the chip
// drives the pin); release_input returns the pin to its pull or floating.
void gpio_set_input(int port, int pin, bool high);
void gpio_release_input(int port, int pin);

// Register writes of one port since its last reset (first 4096): time,
// offset, value. For tests of the order of the pin set-up.
struct GpioWrite {
    Time t;
    uint32_t offset;
    uint32_t value;
};
const std::vector<GpioWrite>& gpio_write_log(int port);

// Register accesses made while the port's clock (RCC_AHB2ENR) was off.
// The chip does not support those; the model still performs them so that
// driver tests need not run the bring-up first, and counts them here.
uint32_t gpio_unclocked_accesses();

// Called after a pin's level or drive changed: port, pin, the new level,
// whether the chip drives it. Observers stay for the life of the process.
using PinObserver = std::function<void(int port, int pin, PinLevel level, bool driven)>;
void gpio_observe_pins(PinObserver observer);

}  // namespace sim
