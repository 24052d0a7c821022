// GPIO model, from RM0440 chapter 9 as summarised in the facts sheet (§6).
#include "gpio.h"

#include "rcc.h"

namespace sim {

void gpio_port_reset(int port);

namespace {

constexpr int kPins = 16;
constexpr uint32_t kPinMask = 0xFFFF;
constexpr uint32_t kLckk = bit(16);
constexpr uint32_t kModeInput = 0, kModeOutput = 1, kModeAlternate = 2, kModeAnalog = 3;
constexpr uint32_t kPullUp = 1, kPullDown = 2;
constexpr size_t kLogLimit = 4096;
constexpr uint8_t kDrivenFlag = 0x80;

struct ResetValues {
    uint32_t moder, ospeedr, pupdr;
};
// Ports A and B come out of reset with the debug pins in their alternate
// function; every other pin is analog.
constexpr ResetValues kResetA = {0xABFFFFFF, 0x0C000000, 0x64000000};
constexpr ResetValues kResetB = {0xFFFFFEBF, 0x00000000, 0x00000100};
constexpr ResetValues kResetOther = {0xFFFFFFFF, 0x00000000, 0x00000000};

const char* const kNames[kGpioPorts] = {"gpioa", "gpiob", "gpioc", "gpiod", "gpioe", "gpiof", "gpiog"};

uint32_t g_unclocked = 0;
std::vector<PinObserver> g_observers;

class GpioPort : public WordPeripheral {
public:
    GpioPort(ModelContext& ctx, int n) : WordPeripheral(ctx, kNames[n], kGpioBase + kGpioStride * uint32_t(n), kGpioStride), port(n) {
        reset_registers();
        for (int pin = 0; pin < kPins; ++pin) reported[pin] = state_of(pin);
    }

    uint32_t read_word(uint32_t off) override {
        note_access();
        switch (off) {
        case gpio::MODER: return moder;
        case gpio::OTYPER: return otyper;
        case gpio::OSPEEDR: return ospeedr;
        case gpio::PUPDR: return pupdr;
        case gpio::IDR: return idr();
        case gpio::ODR: return odr;
        case gpio::LCKR: return read_lckr();
        case gpio::AFRL: return afrl;
        case gpio::AFRH: return afrh;
        default: return 0;  // BSRR and BRR read as 0
        }
    }

    void write_word(uint32_t off, uint32_t v) override {
        note_access();
        if (log.size() < kLogLimit) log.push_back({ctx().now(), off, v});
        if (rcc_peek(rcc::AHB2RSTR) & bit(unsigned(port))) return;  // held in reset
        if (off != gpio::LCKR) lock_step = 0;
        switch (off) {
        case gpio::MODER: moder = keep_locked(moder, v, 2); break;
        case gpio::OTYPER: otyper = keep_locked(otyper, v & kPinMask, 1); break;
        case gpio::OSPEEDR: ospeedr = keep_locked(ospeedr, v, 2); break;
        case gpio::PUPDR: pupdr = keep_locked(pupdr, v, 2); break;
        case gpio::ODR: odr = v & kPinMask; break;
        case gpio::BSRR: odr = (odr & ~(v >> 16)) | (v & kPinMask); break;  // set wins
        case gpio::LCKR: write_lckr(v); break;
        case gpio::AFRL: afrl = keep_locked_af(afrl, v, 0); break;
        case gpio::AFRH: afrh = keep_locked_af(afrh, v, 8); break;
        case gpio::BRR: odr &= ~(v & kPinMask); break;
        default: break;
        }
        changed();
    }

    // LCKR reads complete a lock sequence; merging a sub-word write must not.
    uint32_t stored(uint32_t off) override { return off == gpio::LCKR ? lckr : read_word(off); }

    void reset(ResetKind kind) override {
        if (kind == ResetKind::PowerOn && port == 0) g_unclocked = 0;
        reset_port();
    }

    void reset_port() {
        reset_registers();
        log.clear();
        changed();
    }

    PinLevel level(int pin) const {
        const uint32_t mode = field(moder, pin, 2);
        if (mode == kModeOutput) {
            const bool high = odr & bit(unsigned(pin));
            const bool open_drain = otyper & bit(unsigned(pin));
            if (!open_drain) return high ? PinLevel::High : PinLevel::Low;
            if (!high) return PinLevel::Low;
        }
        if (external & bit(unsigned(pin))) return (external_high & bit(unsigned(pin))) ? PinLevel::High : PinLevel::Low;
        if (mode == kModeAnalog) return PinLevel::Floating;  // the pulls are cut off in analog mode
        const uint32_t pull = field(pupdr, pin, 2);
        if (pull == kPullUp) return PinLevel::High;
        if (pull == kPullDown) return PinLevel::Low;
        return PinLevel::Floating;
    }

    bool driven(int pin) const {
        if (field(moder, pin, 2) != kModeOutput) return false;
        return !(otyper & bit(unsigned(pin))) || !(odr & bit(unsigned(pin)));
    }

    uint32_t idr() const {
        uint32_t v = 0;
        for (int pin = 0; pin < kPins; ++pin) {
            if (field(moder, pin, 2) != kModeAnalog && level(pin) == PinLevel::High) v |= bit(unsigned(pin));
        }
        return v;
    }

    // Tells the observers of every pin whose level or drive moved; called
    // after anything that may move one.
    void changed() {
        for (int pin = 0; pin < kPins; ++pin) {
            const uint8_t now = state_of(pin);
            if (now == reported[pin]) continue;
            reported[pin] = now;
            for (const PinObserver& o : g_observers) o(port, pin, level(pin), driven(pin));
        }
    }

    uint8_t state_of(int pin) const { return uint8_t(uint8_t(level(pin)) | (driven(pin) ? kDrivenFlag : 0)); }

    const int port;
    uint32_t moder = 0, otyper = 0, ospeedr = 0, pupdr = 0, odr = 0, lckr = 0, afrl = 0, afrh = 0;
    uint32_t external = 0, external_high = 0;
    uint8_t reported[kPins] = {};
    int lock_step = 0;
    uint32_t lock_mask = 0;
    std::vector<GpioWrite> log;

private:
    static uint32_t field(uint32_t reg, int pin, unsigned width) {
        return (reg >> (unsigned(pin) * width)) & ((1u << width) - 1);
    }
    // Configuration bits of locked pins keep their value (width bits per pin).
    uint32_t keep_locked(uint32_t old, uint32_t v, unsigned width) const {
        uint32_t mask = 0;
        for (int pin = 0; pin < kPins; ++pin) {
            if (lckr & bit(unsigned(pin))) mask |= ((1u << width) - 1) << (unsigned(pin) * width);
        }
        return (old & mask) | (v & ~mask);
    }
    uint32_t keep_locked_af(uint32_t old, uint32_t v, int first_pin) const {
        uint32_t mask = 0;
        for (int i = 0; i < 8; ++i) {
            if (lckr & bit(unsigned(first_pin + i))) mask |= 0xFu << (4u * unsigned(i));
        }
        return (old & mask) | (v & ~mask);
    }

    // The key sequence: LCKK=1, LCKK=0, LCKK=1 with the same pin mask, then
    // a read; any other write in between aborts it. The lock holds until reset.
    void write_lckr(uint32_t v) {
        if (lckr & kLckk) return;
        const uint32_t mask = v & kPinMask;
        const bool key = v & kLckk;
        if (lock_step == 0 || mask != lock_mask) {
            lock_step = key ? 1 : 0;
            lock_mask = mask;
            return;
        }
        if (lock_step == 1 && !key) {
            lock_step = 2;
        } else if (lock_step == 2 && key) {
            lock_step = 3;
        } else {
            lock_step = key ? 1 : 0;
        }
    }
    uint32_t read_lckr() {
        if (lock_step == 3) {
            lckr = kLckk | lock_mask;
            lock_step = 0;
        }
        return lckr;
    }

    void reset_registers() {
        const ResetValues& rv = port == gpio::A ? kResetA : port == gpio::B ? kResetB : kResetOther;
        moder = rv.moder;
        ospeedr = rv.ospeedr;
        pupdr = rv.pupdr;
        otyper = odr = lckr = afrl = afrh = 0;
        lock_step = 0;
        lock_mask = 0;
    }

    void note_access() {
        if (!rcc_enabled(rcc::AHB2ENR, unsigned(port))) ++g_unclocked;
    }
};

GpioPort g_ports[kGpioPorts] = {{machine(), 0}, {machine(), 1}, {machine(), 2}, {machine(), 3},
                                 {machine(), 4}, {machine(), 5}, {machine(), 6}};
Registration reg_a(&g_ports[0]), reg_b(&g_ports[1]), reg_c(&g_ports[2]), reg_d(&g_ports[3]), reg_e(&g_ports[4]),
    reg_f(&g_ports[5]), reg_g(&g_ports[6]);

bool valid(int port, int pin) { return port >= 0 && port < kGpioPorts && pin >= 0 && pin < kPins; }

}  // namespace

void gpio_port_reset(int port) {
    if (port >= 0 && port < kGpioPorts) g_ports[port].reset_port();
}

PinLevel gpio_pin_level(int port, int pin) { return valid(port, pin) ? g_ports[port].level(pin) : PinLevel::Floating; }
bool gpio_pin_driven(int port, int pin) { return valid(port, pin) && g_ports[port].driven(pin); }

uint32_t gpio_peek(int port, uint32_t offset) {
    if (port < 0 || port >= kGpioPorts) return 0;
    const uint32_t saved = g_unclocked;
    // LCKR reads complete a lock sequence; a peek must not.
    const uint32_t v = offset == gpio::LCKR ? g_ports[port].lckr : g_ports[port].read_word(offset);
    g_unclocked = saved;
    return v;
}

void gpio_set_input(int port, int pin, bool high) {
    if (!valid(port, pin)) return;
    GpioPort& p = g_ports[port];
    p.external |= bit(unsigned(pin));
    p.external_high = high ? (p.external_high | bit(unsigned(pin))) : (p.external_high & ~bit(unsigned(pin)));
    p.changed();
}

void gpio_release_input(int port, int pin) {
    if (!valid(port, pin)) return;
    g_ports[port].external &= ~bit(unsigned(pin));
    g_ports[port].changed();
}

const std::vector<GpioWrite>& gpio_write_log(int port) {
    static const std::vector<GpioWrite> kNone;
    return port >= 0 && port < kGpioPorts ? g_ports[port].log : kNone;
}

uint32_t gpio_unclocked_accesses() { return g_unclocked; }

void gpio_observe_pins(PinObserver observer) { g_observers.push_back(std::move(observer)); }

}  // namespace sim
