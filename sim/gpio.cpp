// GPIO model, from RM0440 chapter 9 as summarised in the facts sheet (§6).
#include "gpio.h"

#include "rcc.h"

namespace sim {

namespace {

// Computes each pin's level on demand from the port's registers, the external input and the pulls,
// and stores only the state last reported per pin. A write that gets past the port's reset goes
// through the lock masks for the configuration registers, then changed() compares all sixteen pins
// with reported_ and calls the observers of those that moved. Resets and external inputs end in
// changed() too. Locking is spread over calls: write_lckr() steps through the key sequence,
// read_lckr() completes it, and from then on keep_locked() and keep_locked_af() hold the locked
// pins' bits.
constexpr int kPins = GpioPort::kPins;
constexpr uint32_t kPinMask = 0xFFFF;
constexpr uint32_t kLckk = bit(16);
constexpr uint32_t kModeOutput = 1, kModeAnalog = 3;
constexpr uint32_t kPullUp = 1, kPullDown = 2;
constexpr size_t kLogLimit = 4096;
constexpr uint8_t kDrivenFlag = 0x80;
constexpr unsigned kBsrrResetShift = 16;

struct ResetValues {
    uint32_t moder, ospeedr, pupdr;
};
// Ports A and B come out of reset with the debug pins in their alternate
// function; every other pin is analog.
constexpr ResetValues kResetA = {0xABFFFFFF, 0x0C000000, 0x64000000};
// 0xFFFFFEBF holds 10 (alternate function) in the two-bit fields of pins 3 and 4, and 0x100 gives
// pin 4 its pull-up.
constexpr ResetValues kResetB = {0xFFFFFEBF, 0x00000000, 0x00000100};
constexpr ResetValues kResetOther = {0xFFFFFFFF, 0x00000000, 0x00000000};

const char* const kNames[kGpioPorts] = {"gpioa", "gpiob", "gpioc", "gpiod", "gpioe", "gpiof", "gpiog"};

// For example, field(0xFFFFFEBF, 3, 2) shifts right by 6 and keeps two bits, giving 2. The width
// must stay below 32 for the shift to be defined.
uint32_t field(uint32_t reg, int pin, unsigned width) { return (reg >> (unsigned(pin) * width)) & ((1u << width) - 1); }

}  // namespace

GpioPort::GpioPort(ModelContext& ctx, int n, const Rcc* rcc)
    : WordPeripheral(ctx, kNames[n], kGpioBase + kGpioStride * uint32_t(n), kGpioStride), port_(n), rcc_(rcc) {
    reset_registers();
    // Seeds the comparison with the reset state, so that the first changed() reports only pins
    // that really moved.
    for (int pin = 0; pin < kPins; ++pin) reported_[pin] = state_of(pin);
}

uint32_t GpioPort::read_word(uint32_t off) {
    note_access();
    switch (off) {
        case gpio::MODER:
            return moder_;
        case gpio::OTYPER:
            return otyper_;
        case gpio::OSPEEDR:
            return ospeedr_;
        case gpio::PUPDR:
            return pupdr_;
        case gpio::IDR:
            return idr();
        case gpio::ODR:
            return odr_;
        case gpio::LCKR:
            return read_lckr();
        case gpio::AFRL:
            return afrl_;
        case gpio::AFRH:
            return afrh_;
        default:
            return 0;  // BSRR and BRR read as 0
    }
}

void GpioPort::write_word(uint32_t off, uint32_t v) {
    note_access();
    // Logged before the reset check, so a write that the held reset refuses still appears. Once
    // the log is full, later writes are dropped and the earliest ones stay.
    if (log_.size() < kLogLimit) log_.push_back({ctx().now(), off, v});
    if (rcc_ && (rcc_->peek(rcc::AHB2RSTR) & bit(unsigned(port_)))) return;  // held in reset
    // A write to another register aborts a lock sequence; reads of other registers leave it as it
    // is.
    if (off != gpio::LCKR) lock_step_ = 0;
    switch (off) {
        case gpio::MODER:
            moder_ = keep_locked(moder_, v, 2);
            break;
        case gpio::OTYPER:
            otyper_ = keep_locked(otyper_, v & kPinMask, 1);
            break;
        case gpio::OSPEEDR:
            ospeedr_ = keep_locked(ospeedr_, v, 2);
            break;
        case gpio::PUPDR:
            pupdr_ = keep_locked(pupdr_, v, 2);
            break;
        case gpio::ODR:
            odr_ = v & kPinMask;
            break;
        case gpio::BSRR:
            // With ODR at 0x0002, writing 0x00030001 clears bits 0 and 1 and then sets bit 0,
            // leaving 0x0001. The OR has to come last for a set to win over a reset of the same
            // pin.
            odr_ = (odr_ & ~(v >> kBsrrResetShift)) | (v & kPinMask);
            break;  // set wins
        case gpio::LCKR:
            write_lckr(v);
            break;
        case gpio::AFRL:
            afrl_ = keep_locked_af(afrl_, v, 0);
            break;
        case gpio::AFRH:
            afrh_ = keep_locked_af(afrh_, v, 8);
            break;
        case gpio::BRR:
            odr_ &= ~(v & kPinMask);
            break;
        default:
            break;
    }
    changed();
}

uint32_t GpioPort::stored(uint32_t off) { return off == gpio::LCKR ? lckr_ : read_word(off); }

void GpioPort::reset(ResetKind kind) {
    // The count outlives a system reset and starts again only at power-on. External inputs and
    // observers are kept through both.
    if (kind == ResetKind::PowerOn) unclocked_ = 0;
    reset_port();
}

void GpioPort::reset_port() {
    reset_registers();
    log_.clear();
    changed();
}

PinLevel GpioPort::level(int pin) const {
    if (pin < 0 || pin >= kPins) return PinLevel::Floating;
    const uint32_t mode = field(moder_, pin, 2);
    if (mode == kModeOutput) {
        const bool high = odr_ & bit(unsigned(pin));
        const bool open_drain = otyper_ & bit(unsigned(pin));
        if (!open_drain) return high ? PinLevel::High : PinLevel::Low;
        // An open-drain output set high lets go of the pin, so it falls through to the external
        // level and then the pulls.
        if (!high) return PinLevel::Low;
    }
    // Tested before analog mode, so an external level is still reported for an analog pin,
    // although idr() reads that pin as 0.
    if (external_ & bit(unsigned(pin))) return (external_high_ & bit(unsigned(pin))) ? PinLevel::High : PinLevel::Low;
    if (mode == kModeAnalog) return PinLevel::Floating;  // the pulls are cut off in analog mode
    const uint32_t pull = field(pupdr_, pin, 2);
    if (pull == kPullUp) return PinLevel::High;
    if (pull == kPullDown) return PinLevel::Low;
    return PinLevel::Floating;
}

bool GpioPort::driven(int pin) const {
    if (pin < 0 || pin >= kPins || field(moder_, pin, 2) != kModeOutput) return false;
    return !(otyper_ & bit(unsigned(pin))) || !(odr_ & bit(unsigned(pin)));
}

uint32_t GpioPort::peek(uint32_t off) {
    // read_word() may count an unclocked access, so the counter is put back afterwards. LCKR
    // bypasses it because a read at step 3 would engage the lock.
    const uint32_t saved = unclocked_;
    const uint32_t v = off == gpio::LCKR ? lckr_ : read_word(off);
    unclocked_ = saved;
    return v;
}

void GpioPort::set_input(int pin, bool high) {
    if (pin < 0 || pin >= kPins) return;
    external_ |= bit(unsigned(pin));
    external_high_ = high ? (external_high_ | bit(unsigned(pin))) : (external_high_ & ~bit(unsigned(pin)));
    changed();
}

void GpioPort::release_input(int pin) {
    if (pin < 0 || pin >= kPins) return;
    // external_high_ keeps its old bit, which level() consults only while the external_ bit is
    // set.
    external_ &= ~bit(unsigned(pin));
    changed();
}

uint32_t GpioPort::idr() const {
    uint32_t v = 0;
    for (int pin = 0; pin < kPins; ++pin) {
        if (field(moder_, pin, 2) != kModeAnalog && level(pin) == PinLevel::High) v |= bit(unsigned(pin));
    }
    return v;
}

// Tells the observers of every pin whose level or drive moved; called after
// anything that may move one.
void GpioPort::changed() {
    for (int pin = 0; pin < kPins; ++pin) {
        const uint8_t now = state_of(pin);
        if (now == reported_[pin]) continue;
        // Stored before the observers run: one that changes an input of this port re-enters
        // changed(), which would otherwise report this same move again.
        reported_[pin] = now;
        for (const PinObserver& o : observers_) o(port_, pin, level(pin), driven(pin));
    }
}

// The drive flag sits above the level, so a pin going from pulled high to driven high counts as a
// change although its level stays High.
uint8_t GpioPort::state_of(int pin) const { return uint8_t(uint8_t(level(pin)) | (driven(pin) ? kDrivenFlag : 0)); }

// Configuration bits of locked pins keep their value (width bits per pin).
uint32_t GpioPort::keep_locked(uint32_t old, uint32_t v, unsigned width) const {
    uint32_t mask = 0;
    for (int pin = 0; pin < kPins; ++pin) {
        // lckr_ stays 0 until a sequence completes, so nothing is masked before that. With pin 5
        // locked and width 2, the mask is 0xC00.
        if (lckr_ & bit(unsigned(pin))) mask |= ((1u << width) - 1) << (unsigned(pin) * width);
    }
    return (old & mask) | (v & ~mask);
}

uint32_t GpioPort::keep_locked_af(uint32_t old, uint32_t v, int first_pin) const {
    uint32_t mask = 0;
    for (int i = 0; i < 8; ++i) {
        if (lckr_ & bit(unsigned(first_pin + i))) mask |= 0xFu << (4u * unsigned(i));
    }
    return (old & mask) | (v & ~mask);
}

// The key sequence: LCKK=1, LCKK=0, LCKK=1 with the same pin mask, then a
// read; any other write in between aborts it. The lock holds until reset.
void GpioPort::write_lckr(uint32_t v) {
    if (lckr_ & kLckk) return;
    const uint32_t mask = v & kPinMask;
    const bool key = v & kLckk;
    // A different pin mask starts the sequence over, at step 1 if LCKK is set and at step 0 if
    // not. Writing 0x10020, 0x20, 0x10020 reaches step 3 for pin 5.
    if (lock_step_ == 0 || mask != lock_mask_) {
        lock_step_ = key ? 1 : 0;
        lock_mask_ = mask;
        return;
    }
    if (lock_step_ == 1 && !key) {
        lock_step_ = 2;
    } else if (lock_step_ == 2 && key) {
        lock_step_ = 3;
    } else {
        // A wrong key value with the same mask also restarts: a set LCKK counts as a new first
        // step, a clear one drops back to 0.
        lock_step_ = key ? 1 : 0;
    }
}

uint32_t GpioPort::read_lckr() {
    // Only this read puts the lock in force. A read at an earlier step returns the unlocked value
    // and leaves the progress alone.
    if (lock_step_ == 3) {
        lckr_ = kLckk | lock_mask_;
        lock_step_ = 0;
    }
    return lckr_;
}

void GpioPort::reset_registers() {
    const ResetValues& rv = port_ == gpio::A ? kResetA : port_ == gpio::B ? kResetB : kResetOther;
    moder_ = rv.moder;
    ospeedr_ = rv.ospeedr;
    pupdr_ = rv.pupdr;
    otyper_ = odr_ = lckr_ = afrl_ = afrh_ = 0;
    lock_step_ = 0;
    lock_mask_ = 0;
}

void GpioPort::note_access() {
    if (rcc_ && !rcc_->enabled(rcc::AHB2ENR, unsigned(port_))) ++unclocked_;
}

}  // namespace sim
