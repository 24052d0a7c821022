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

#include "peripheral.h"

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

// Register writes of one port since its last reset (first 4096): time,
// offset, value. For tests of the order of the pin set-up.
struct GpioWrite {
    Time t;
    uint32_t offset;
    uint32_t value;
};

// Called after a pin's level or drive changed: port, pin, the new level,
// whether the chip drives it.
using PinObserver = std::function<void(int port, int pin, PinLevel level, bool driven)>;

class Rcc;

// One port. `rcc` is asked for the port's clock enable (RCC_AHB2ENR) and
// reset (RCC_AHB2RSTR); with none the port is clocked and out of reset.
class GpioPort : public WordPeripheral {
public:
    static constexpr int kPins = 16;
    GpioPort(ModelContext& ctx, int port, const Rcc* rcc);

    uint32_t read_word(uint32_t off) override;
    void write_word(uint32_t off, uint32_t v) override;
    void reset(ResetKind kind) override;
    // A reset pulse of this port alone (RCC_AHB2RSTR).
    void reset_port();

    int port() const { return port_; }
    PinLevel level(int pin) const;
    bool driven(int pin) const;
    // A register as the firmware would read it, not counted as an access
    // and without completing a lock sequence.
    uint32_t peek(uint32_t off);
    void set_input(int pin, bool high);
    void release_input(int pin);
    const std::vector<GpioWrite>& write_log() const { return log_; }
    uint32_t unclocked_accesses() const { return unclocked_; }
    // Observers stay for the life of the port.
    void observe(PinObserver observer) { observers_.push_back(std::move(observer)); }

protected:
    // LCKR reads complete a lock sequence; merging a sub-word write must not.
    uint32_t stored(uint32_t off) override;

private:
    uint32_t idr() const;
    void changed();
    uint8_t state_of(int pin) const;
    uint32_t keep_locked(uint32_t old, uint32_t v, unsigned width) const;
    uint32_t keep_locked_af(uint32_t old, uint32_t v, int first_pin) const;
    void write_lckr(uint32_t v);
    uint32_t read_lckr();
    void reset_registers();
    void note_access();

    const int port_;
    const Rcc* rcc_;
    uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afrl_ = 0, afrh_ = 0;
    uint32_t external_ = 0, external_high_ = 0;
    uint8_t reported_[kPins] = {};
    int lock_step_ = 0;
    uint32_t lock_mask_ = 0;
    std::vector<GpioWrite> log_;
    uint32_t unclocked_ = 0;
    std::vector<PinObserver> observers_;
};

// ---- the host board's ports (sim::machine()), for tests and tools ----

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

const std::vector<GpioWrite>& gpio_write_log(int port);

// Register accesses made while the port's clock (RCC_AHB2ENR) was off.
// The chip does not support those; the model still performs them so that
// driver tests need not run the bring-up first, and counts them here.
uint32_t gpio_unclocked_accesses();

// Observers of every port's pins; they stay for the life of the process.
void gpio_observe_pins(PinObserver observer);

}  // namespace sim
