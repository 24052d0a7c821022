/*
 * Answers accesses to the SysTick and DWT cycle counter registers and passes the rest of the
 * system control space to the interrupt controller model. Neither counter is stepped: SysTick's
 * value is computed from a start time, a start value and the clock rate, and CYCCNT from the
 * runner's cycle count less a base. systick_restart() rebases SysTick and sets the time of its
 * next zero, which the runner reads through next_event() and serves through on_time().
 */
#include "scs.h"

namespace emu {
namespace {

using sim::Time;
using sim::Width;

// Register addresses (ARMv7-M names).
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018, SYST_CALIB = 0xE000E01C;
constexpr uint32_t DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004;

constexpr uint32_t kCalibValue = 0x3E8;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0, SYST_CSR_TICKINT = 1u << 1, SYST_CSR_CLKSOURCE = 1u << 2;
constexpr uint32_t SYST_CSR_COUNTFLAG = 1u << 16, SYST_RVR_MASK = 0x00FFFFFF;
constexpr uint32_t kSystickExternalDivider = 8;  // the STM32's SysTick reference is HCLK/8
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0, kDwtNumcomp = 4u << 28;
constexpr uint64_t kNsPerSecond = 1000000000ull;

constexpr uint32_t lane_shift(uint32_t addr) { return (addr & 3u) * 8u; }
constexpr uint32_t width_mask(Width w) {
    // A shift by 32 is undefined in C++, so the word mask is spelled out; a halfword gives (1 <<
    // 16) - 1 = 0xFFFF.
    return w == Width::Word ? 0xFFFFFFFFu : (1u << (8u * static_cast<uint32_t>(w))) - 1u;
}
bool in_scs(uint32_t addr) { return addr >= kScsBase && addr - kScsBase < kScsSize; }
bool systick_register(uint32_t addr) { return addr >= SYST_CSR && addr <= SYST_CALIB + 3; }
bool dwt_register(uint32_t addr) { return addr >= DWT_CTRL && addr <= DWT_CYCCNT + 3; }

}  // namespace

void Scs::reset() {
    dwt_ctrl_ = 0;
    cyccnt_base_ = 0;
    cyccnt_at_stop_ = 0;
    st_ctrl_ = st_load_ = st_start_value_ = 0;
    st_start_ = 0;
    st_next_ = sim::kNever;
}

// ---- SysTick ----

uint32_t Scs::systick_value() const {
    // LOAD may have been lowered below the held value, so the value is wrapped into 0..LOAD; the
    // divisor is at least 1.
    if ((st_ctrl_ & SYST_CSR_ENABLE) == 0) return st_start_value_ % (st_load_ + 1);
    const uint64_t hz = host_.hclk_hz() / ((st_ctrl_ & SYST_CSR_CLKSOURCE) ? 1u : kSystickExternalDivider);
    const uint64_t ticks = (host_.now() - st_start_) * hz / kNsPerSecond;
    const uint64_t period = uint64_t{st_load_} + 1;
    const uint64_t start = st_start_value_;
    if (ticks < start) return static_cast<uint32_t>((start - ticks) % period);
    // Past the first zero the count runs from LOAD down to 0. With LOAD 9 and a start value of 4,
    // tick 4 gives 0, tick 5 gives 9 and tick 14 gives 0 again.
    return static_cast<uint32_t>((period - (ticks - start) % period) % period);
}

void Scs::systick_restart(Time from) {
    st_start_ = from;
    if ((st_ctrl_ & SYST_CSR_ENABLE) == 0 || st_load_ == 0) {
        st_next_ = sim::kNever;
        return;
    }
    const uint64_t hz = host_.hclk_hz() / ((st_ctrl_ & SYST_CSR_CLKSOURCE) ? 1u : kSystickExternalDivider);
    // At 0 the first tick only reloads, so the next zero is LOAD + 1 ticks away.
    const uint64_t ticks = st_start_value_ == 0 ? uint64_t{st_load_} + 1 : st_start_value_;
    // Rounded up because systick_value() rounds ticks down: at 16 MHz one tick lasts 62.5 ns, so
    // its event falls at 63 ns, when the count has moved.
    st_next_ = from + (ticks * kNsPerSecond + hz - 1) / hz;
}

Time Scs::next_event() const { return st_next_; }

void Scs::on_time(Time now) {
    if (st_next_ > now) return;
    st_ctrl_ |= SYST_CSR_COUNTFLAG;
    if (st_ctrl_ & SYST_CSR_TICKINT) nvic_->set_pending(kExcSystick);
    st_start_value_ = 0;  // at zero now; reloads on the next tick
    // Counting on from the due time and not from now keeps late service from shifting later zeros.
    systick_restart(st_next_);
}

void Scs::clock_changed() {
    if ((st_ctrl_ & SYST_CSR_ENABLE) == 0) return;
    st_start_value_ = systick_value();
    systick_restart(host_.now());
}

// ---- registers ----

bool Scs::read(uint32_t addr, Width w, uint32_t& value) {
    if (systick_register(addr) || dwt_register(addr)) {
        uint32_t word = 0;
        if (!read_own(addr & ~3u, word)) return false;
        // A narrow read fetches the whole word first, so reading any byte of SYST_CSR clears
        // COUNTFLAG.
        value = (word >> lane_shift(addr)) & width_mask(w);
        return true;
    }
    if (!in_scs(addr)) return false;
    value = nvic_->read(addr - kScsBase, w);
    return true;
}

bool Scs::write(uint32_t addr, uint32_t value, Width w) {
    if (systick_register(addr) || dwt_register(addr)) return write_own(addr & ~3u, value);
    if (!in_scs(addr)) return false;
    nvic_->write(addr - kScsBase, value, w);
    return true;
}

bool Scs::read_own(uint32_t addr, uint32_t& v) {
    switch (addr) {
        case SYST_CSR:
            v = st_ctrl_;
            st_ctrl_ &= ~SYST_CSR_COUNTFLAG;
            return true;
        case SYST_RVR:
            v = st_load_;
            return true;
        case SYST_CVR:
            v = systick_value();
            return true;
        case SYST_CALIB:
            v = kCalibValue;
            return true;
        case DWT_CTRL:
            v = kDwtNumcomp | dwt_ctrl_;
            return true;
        case DWT_CYCCNT:
            v = (dwt_ctrl_ & DWT_CTRL_CYCCNTENA) ? static_cast<uint32_t>(host_.cycles() - cyccnt_base_)
                                                 : cyccnt_at_stop_;
            return true;
        default:
            return false;
    }
}

bool Scs::write_own(uint32_t addr, uint32_t v) {
    switch (addr) {
        case SYST_CSR: {
            const bool was_on = st_ctrl_ & SYST_CSR_ENABLE;
            // Taken before st_ctrl_ changes, since the value depends on the old ENABLE and
            // CLKSOURCE bits.
            const uint32_t value_now = systick_value();
            st_ctrl_ =
                (st_ctrl_ & SYST_CSR_COUNTFLAG) | (v & (SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE));
            st_start_value_ = was_on ? value_now : st_start_value_;
            systick_restart(host_.now());
            return true;
        }
        case SYST_RVR:
            st_load_ = v & SYST_RVR_MASK;
            return true;
        case SYST_CVR:
            st_start_value_ = 0;
            st_ctrl_ &= ~SYST_CSR_COUNTFLAG;
            systick_restart(host_.now());
            return true;
        case SYST_CALIB:
            return true;
        case DWT_CTRL: {
            const bool was_on = dwt_ctrl_ & DWT_CTRL_CYCCNTENA, on = v & DWT_CTRL_CYCCNTENA;
            if (was_on && !on) cyccnt_at_stop_ = static_cast<uint32_t>(host_.cycles() - cyccnt_base_);
            // Resumes from the frozen count: 100 held with cycles() at 1000 gives a base of 900,
            // so 50 cycles later CYCCNT reads 150.
            if (!was_on && on) cyccnt_base_ = host_.cycles() - cyccnt_at_stop_;
            dwt_ctrl_ = v & DWT_CTRL_CYCCNTENA;
            return true;
        }
        case DWT_CYCCNT:
            cyccnt_at_stop_ = v;
            // The base may wrap below zero; the unsigned difference in read_own() still comes out
            // right.
            cyccnt_base_ = host_.cycles() - v;
            return true;
        default:
            return false;
    }
}

}  // namespace emu
