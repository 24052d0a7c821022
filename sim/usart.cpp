/*
 * Turns register accesses and simulated time into frames on two wires and one interrupt level. A
 * TDR write reaches start_frame, which puts a whole frame on the outgoing wire and keeps its end
 * in shifter_done_; on_time later calls finish_frame, which sends a waiting byte or sets TC. The
 * same on_time takes sampled bytes from the incoming wire and hands them to deliver. Both
 * directions share isr_, from which update_irq derives the level, so register writes, RDR reads
 * and on_time finish there.
 */
#include "usart.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

// CR1
constexpr uint32_t kUE = bit(0), kRE = bit(2), kTE = bit(3), kIDLEIE = bit(4), kRXNEIE = bit(5), kTCIE = bit(6),
                   kTXEIE = bit(7), kPEIE = bit(8), kM0 = bit(12), kOVER8 = bit(15), kM1 = bit(28);
// CR1 fields the chip takes only while UE is 0: PS, PCE, WAKE, M0, MME,
// OVER8, DEDT, DEAT, M1, FIFOEN.
constexpr uint32_t kCr1Locked = bit(9) | bit(10) | bit(11) | kM0 | bit(13) | kOVER8 | (0x3FFu << 16) | kM1 | bit(29);
// CR2
constexpr unsigned kStopShift = 12;
constexpr uint32_t kStopMask = 3u << kStopShift;
constexpr uint32_t kStopTwo = 2, kStopOneAndHalf = 3;
// CR3
constexpr uint32_t kEIE = bit(0), kOVRDIS = bit(12);
// CR3 fields the chip takes only while UE is 0: IREN, IRLP, HDSEL, SCEN,
// ONEBIT, OVRDIS, DDRE, DEM, DEP.
constexpr uint32_t kCr3Locked = bit(1) | bit(2) | bit(3) | bit(5) | bit(11) | kOVRDIS | bit(13) | bit(14) | bit(15);
// ISR
constexpr uint32_t kPE = bit(0), kFE = bit(1), kNE = bit(2), kORE = bit(3), kIDLE = bit(4), kRXNE = bit(5),
                   kTC = bit(6), kTXE = bit(7), kBUSY = bit(16), kTEACK = bit(21), kREACK = bit(22);
constexpr uint32_t kIsrReset = kTXE | kTC;
// ICR clears PE, FE, NE, ORE, IDLE and TC at the same positions as in ISR.
constexpr uint32_t kIcrClearable = kPE | kFE | kNE | kORE | kIDLE | kTC;
// RQR
constexpr uint32_t kRXFRQ = bit(3), kTXFRQ = bit(4);

constexpr uint32_t kBrrMask = 0xFFFF, kBrrMin = 16;
constexpr uint32_t kPrescMask = 0xF;
// Indexed by PRESC. Values 12 to 15 pass kPrescMask but have no entry, so the range must be
// checked before indexing.
constexpr uint16_t kPrescDivisors[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
constexpr uint64_t kPsPerSecond = 1000000000000ull;
constexpr uint32_t kBlockSize = 0x400;

}  // namespace

Usart::Usart(ModelContext& ctx)
    : WordPeripheral(ctx, "USART1", usart::kBase, kBlockSize), isr_(kIsrReset), line_(&own_line_) {}

bool Usart::enabled() const { return cr1_ & kUE; }

void Usart::connect(UartLine& line) { line_ = &line; }

// The answer is cached in clocked_, so a later change of the gate counts only after
// clock_gate_changed() or reset().
void Usart::set_clock_gate(std::function<bool()> gate) {
    gate_ = std::move(gate);
    clocked_ = !gate_ || gate_();
}

void Usart::clock_gate_changed() { clocked_ = !gate_ || gate_(); }

uint64_t Usart::baud() const {
    const uint64_t ps = bit_ps();
    return ps ? kPsPerSecond / ps : 0;
}

// ------------------------------------------------------------------ format

uint64_t Usart::bit_ps() const {
    const uint32_t brr = brr_ & kBrrMask;
    const uint32_t presc = presc_ & kPrescMask;
    if (brr < kBrrMin || presc >= std::size(kPrescDivisors)) return 0;
    const uint64_t f = kernel_clock / kPrescDivisors[presc];
    if (!(cr1_ & kOVER8)) return uint64_t(brr) * kPsPerSecond / f;
    // 8x oversampling: BRR[2:0] holds USARTDIV[3:1].
    const uint64_t usartdiv = (brr & 0xFFF0u) | ((brr & 0x7u) << 1);
    // BRR 0x53 gives 0x50 | (3 << 1) = 86; at 168 MHz the bit lasts 86 / 336 MHz, truncated to
    // 255952 ps.
    return usartdiv * kPsPerSecond / (2 * f);
}

uint8_t Usart::data_bits() const {
    if (cr1_ & kM1) return 7;
    return (cr1_ & kM0) ? 9 : 8;
}

// Whole stop bits only: code 3 (one and a half) counts as 2, and code 1 as 1.
uint8_t Usart::stop_bits() const {
    const uint32_t stop = (cr2_ & kStopMask) >> kStopShift;
    return (stop == kStopTwo || stop == kStopOneAndHalf) ? 2 : 1;
}

Time Usart::frame_time() const {
    UartFrame f{};
    f.bit_ps = bit_ps();
    f.data_bits = data_bits();
    f.stop_bits = stop_bits();
    return f.end();
}

// ------------------------------------------------------------------ registers

uint32_t Usart::read_word(uint32_t offset) {
    if (!clocked_) return 0;
    switch (offset) {
        case usart::CR1:
            return cr1_;
        case usart::CR2:
            return cr2_;
        case usart::CR3:
            return cr3_;
        case usart::BRR:
            return brr_;
        case usart::GTPR:
            return gtpr_;
        case usart::RTOR:
            return rtor_;
        case usart::PRESC:
            return presc_;
        // BUSY, TEACK and REACK are worked out at each read and never stored, so isr_ holds only
        // the latched flags.
        case usart::ISR: {
            uint32_t v = isr_;
            const Time now = ctx().now();
            if (rx_.busy(rx_wire(), now)) v |= kBUSY;
            if (enabled() && (cr1_ & kTE)) v |= kTEACK;
            if (enabled() && (cr1_ & kRE)) v |= kREACK;
            return v;
        }
        // Only RXNE is cleared here; ORE stays until ICR clears it or the port is disabled or
        // reset.
        case usart::RDR: {
            const uint16_t v = rdr_;
            isr_ &= ~kRXNE;
            update_irq();
            return v;
        }
        case usart::TDR:
            return tdr_;
        default:
            return 0;
    }
}

void Usart::write_word(uint32_t offset, uint32_t value) {
    if (!clocked_) return;
    switch (offset) {
        case usart::CR1:
            write_cr1(value);
            break;
        case usart::CR2:
            write_locked(&cr2_, value, ~0u);
            break;
        case usart::CR3:
            write_locked(&cr3_, value, kCr3Locked);
            break;
        case usart::BRR:
            write_locked(&brr_, value & kBrrMask, ~0u);
            break;
        case usart::PRESC:
            write_locked(&presc_, value & kPrescMask, ~0u);
            break;
        case usart::GTPR:
            gtpr_ = value & 0xFFFF;
            break;
        case usart::RTOR:
            rtor_ = value;
            break;
        case usart::ICR:
            isr_ &= ~(value & kIcrClearable);
            break;
        case usart::RQR:
            if (value & kRXFRQ) isr_ &= ~kRXNE;
            if (value & kTXFRQ) {
                tdr_full_ = false;
                isr_ |= kTXE;
            }
            break;
        case usart::TDR:
            tdr_ = uint16_t(value & 0x1FF);
            tdr_full_ = true;
            isr_ &= ~(kTXE | kTC);
            // With the shifter idle the byte leaves within this write and TXE is set again at
            // once. Otherwise it waits in tdr_ for finish_frame, and another write before then
            // replaces it.
            if (shifter_done_ == kNever) start_frame(ctx().now());
            break;
        default:
            break;
    }
    update_irq();
}

// While UE is 1, locked bits keep their stored value and the rest are taken. With CR3 at 0,
// writing 0x1001 stores 0x0001 (EIE) and counts one locked write for OVRDIS.
void Usart::write_locked(uint32_t* reg, uint32_t value, uint32_t locked_mask) {
    if (enabled()) {
        if ((value ^ *reg) & locked_mask) ++stats.locked_writes;
        value = (value & ~locked_mask) | (*reg & locked_mask);
    }
    *reg = value;
}

void Usart::write_cr1(uint32_t value) {
    const uint32_t old = cr1_;
    // The lock holds only if UE is 1 before and after, so one write may set the format together
    // with switching UE on or off.
    if ((old & kUE) && (value & kUE)) {
        if ((value ^ old) & kCr1Locked) ++stats.locked_writes;
        value = (value & ~kCr1Locked) | (old & kCr1Locked);
    }
    cr1_ = value;
    const Time now = ctx().now();
    if ((old & kUE) && !(value & kUE)) {
        disable();
        return;
    }
    if (!enabled()) return;
    const bool rx_was = (old & kUE) && (old & kRE);
    // Restarts the sampler only when reception turns on; toggling an interrupt enable must not
    // disturb a byte being received. cr1_ is already stored, so the new format applies.
    if (!rx_was && (value & kRE)) retime_receiver();
    if (!(value & kRE)) rx_.disable();
    const bool tx_was = (old & kUE) && (old & kTE);
    // Setting TE sends an idle frame before the first byte.
    if (!tx_was && (value & kTE) && shifter_done_ == kNever && bit_ps()) shifter_done_ = now + frame_time();
}

void Usart::disable() {
    // The chip stops at once: the frame on the line is cut, flags reset.
    tx_wire().cut(ctx().now());
    shifter_done_ = kNever;
    idle_at_ = kNever;
    tdr_full_ = false;
    isr_ = kIsrReset;
    rx_.disable();
}

void Usart::retime_receiver() {
    rx_.set_format(bit_ps(), data_bits());
    rx_.restart(ctx().now());
}

void Usart::reset(ResetKind) {
    // Must come before cr1_ is cleared, since UE tells whether the port was running.
    if (cr1_ & kUE) tx_wire().cut(ctx().now());
    cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = presc_ = 0;
    isr_ = kIsrReset;
    rdr_ = tdr_ = 0;
    tdr_full_ = false;
    shifter_done_ = kNever;
    idle_at_ = kNever;
    rx_.disable();
    stats = UsartStats{};
    ctx().set_irq(usart::kIrq, false);
    clock_gate_changed();
}

// ------------------------------------------------------------------ line

void Usart::start_frame(Time t) {
    if (!enabled() || !(cr1_ & kTE) || !tdr_full_ || bit_ps() == 0) return;
    UartFrame f{};
    // Starting no earlier than busy_until() keeps frames from overlapping on the wire.
    f.start = std::max(t, tx_wire().busy_until());
    f.bit_ps = bit_ps();
    f.value = uint16_t(tdr_ & ((1u << data_bits()) - 1));
    f.data_bits = data_bits();
    f.stop_bits = stop_bits();
    tx_wire().put(f);
    shifter_done_ = f.end();
    tdr_full_ = false;
    isr_ |= kTXE;
    ++stats.bytes_sent;
    note("uart_tx", f.value, nullptr);
}

// Takes the scheduled end, not the current time, so a waiting byte follows without a gap even if
// on_time runs late. If TE is off by then, the byte stays in tdr_ and TC stays clear.
void Usart::finish_frame(Time t) {
    shifter_done_ = kNever;
    if (tdr_full_) {
        start_frame(t);
        return;
    }
    isr_ |= kTC;
}

void Usart::deliver(const UartSampler::Byte& b) {
    // Set before the overrun check, so a lost frame also postpones IDLE.
    idle_at_ = b.t + frame_time();
    if ((isr_ & kRXNE) && !(cr3_ & kOVRDIS)) {
        isr_ |= kORE;
        ++stats.overruns;
        note("uart_rx", b.value, "lost");
        return;
    }
    rdr_ = b.value;
    isr_ |= kRXNE;
    ++stats.bytes_received;
    if (b.framing_error) {
        isr_ |= kFE;
        ++stats.framing_errors;
    }
    note("uart_rx", b.value, b.framing_error ? "fe" : nullptr);
}

void Usart::check_idle(Time t) {
    // Disarmed first, so IDLE is set at most once per reception. The std::min below keeps the
    // window from starting before time 0.
    idle_at_ = kNever;
    // A start bit inside the quiet frame means the line was never idle.
    if (rx_.busy(rx_wire(), t) || rx_wire().next_falling_edge(t - std::min(t, frame_time())) < t) return;
    isr_ |= kIDLE;
}

Time Usart::next_event() const {
    if (!clocked_) return kNever;  // no baud clock: nothing shifts, nothing is sampled
    Time next = std::min(shifter_done_, idle_at_);
    if (rx_.enabled()) next = std::min(next, rx_.next_event(line_->to_board));
    return next;
}

void Usart::on_time(Time now) {
    if (shifter_done_ <= now) finish_frame(shifter_done_);
    UartSampler::Byte b;
    while (rx_.take(rx_wire(), now, &b)) deliver(b);
    rx_wire().prune(rx_.hunt_from());
    // Runs after the bytes are delivered, because each one moves idle_at_ forward and an old
    // deadline must not set IDLE.
    if (idle_at_ <= now) check_idle(now);
    update_irq();
}

// Recomputed from scratch each time. ORE alone holds the line up under RXNEIE: after an overrun,
// reading RDR takes the flags from 0x28 to 0x08 and the level stays high until ICR clears ORE.
void Usart::update_irq() {
    const uint32_t f = isr_;
    bool level = false;
    if (enabled()) {
        level = ((cr1_ & kRXNEIE) && (f & (kRXNE | kORE))) || ((cr1_ & kTXEIE) && (f & kTXE)) ||
                ((cr1_ & kTCIE) && (f & kTC)) || ((cr1_ & kIDLEIE) && (f & kIDLE)) || ((cr1_ & kPEIE) && (f & kPE)) ||
                ((cr3_ & kEIE) && (f & (kFE | kORE | kNE)));
    }
    ctx().set_irq(usart::kIrq, level);
}

// A non-null flag becomes an extra field set to "true". Switching the timeline off leaves the
// stats counting.
void Usart::note(const char* name, uint32_t value, const char* flag) {
    if (!record_timeline) return;
    std::vector<Event::Field> fields{{"byte", std::to_string(value), false}};
    if (flag) fields.push_back({flag, "true", false});
    ctx().record(name, std::move(fields));
}

}  // namespace sim
