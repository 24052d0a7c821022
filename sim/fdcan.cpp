/*
 * Models a CAN controller: its registers, its message RAM and its part in the traffic of a CanBus.
 * Register writes set the configuration and queue Tx requests; tx_ready_time() and bus_bit_ps()
 * tell the bus side when and how fast the node can take part. tx_frame() marks a buffer as in
 * flight, and tx_done() or tx_failed() must follow to settle it, while rx_frame() and rx_error()
 * bring in what others send. These paths share the flags in ir_, which update_irq() turns into two
 * interrupt lines, the error counters, and join_at_, which is kNever while the node is off the
 * bus.
 */
#include "fdcan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace sim {

using namespace fdcan;

namespace {

constexpr uint32_t bitv(unsigned n) { return 1u << n; }

// Reset values (RM0440 §44.4, the FDCAN register map).
constexpr uint32_t kCrelReset = 0x32141218, kEndnReset = 0x87654321, kDbtpReset = 0x00000A33, kNbtpReset = 0x06000A03,
                   kTxfqsEmpty = 3, kXidamReset = 0x1FFFFFFF, kToccReset = 0xFFFF0000, kTocvReset = 0x0000FFFF;
constexpr uint32_t kLecNoChange = 7;

// CCCR
constexpr uint32_t kInit = bitv(0), kCce = bitv(1), kCsa = bitv(3), kCsr = bitv(4), kDar = bitv(6), kFdoe = bitv(8);
// Bits only configuration mode may change: ASM, MON, DAR, TEST, FDOE, BRSE, PXHD, EFBI, TXP, NISO.
constexpr uint32_t kCccrProtected =
    bitv(2) | bitv(5) | kDar | bitv(7) | kFdoe | bitv(9) | bitv(12) | bitv(13) | bitv(14) | bitv(15);
// IR
constexpr uint32_t kRfN[2] = {bitv(0), bitv(3)}, kRfF[2] = {bitv(1), bitv(4)}, kRfL[2] = {bitv(2), bitv(5)};
constexpr uint32_t kTc = bitv(7), kTcf = bitv(8), kTfe = bitv(9), kElo = bitv(16), kEp = bitv(17), kEw = bitv(18),
                   kBo = bitv(19), kPea = bitv(21);
constexpr uint32_t kIrMask = 0x00FFFFFF;
// ILS groups: the IR bits of each, in ILS bit order.
constexpr uint32_t kIlsGroups[7] = {
    0x00000007,  // RXFIFO0: RF0N, RF0F, RF0L
    0x00000038,  // RXFIFO1: RF1N, RF1F, RF1L
    0x000001C0,  // SMSG: HPM, TC, TCF
    0x00001E00,  // TFERR: TFE, TEFN, TEFF, TEFL
    0x0000E000,  // MISC: TSW, MRAF, TOO
    0x00030000,  // BERR: ELO, EP
    0x00FC0000,  // PERR: EW, BO, WDI, PEA, PED, ARA
};
// NBTP fields
constexpr unsigned kNtseg2Pos = 0, kNtseg1Pos = 8, kNbrpPos = 16;
constexpr uint32_t kNtseg2Msk = 0x7F, kNtseg1Msk = 0xFF, kNbrpMsk = 0x1FF;
constexpr uint32_t kSyncQuanta = 1;
// ECR / PSR
constexpr unsigned kRecPos = 8, kCelPos = 16;
constexpr uint32_t kRecMax = 127, kRp = bitv(15), kCelMax = 255;
constexpr unsigned kActPos = 3;
constexpr uint32_t kActSync = 0, kActIdle = 1, kEpBit = bitv(5), kEwBit = bitv(6), kBoBit = bitv(7);
constexpr uint32_t kDlecPos = 8;
// RXFnS / RXFnA / RXGFC
constexpr unsigned kFgiPos = 8, kFpiPos = 16;
constexpr uint32_t kFifoFull = bitv(24), kFifoLost = bitv(25), kFaiMsk = 7;
constexpr uint32_t kRrfe = bitv(0), kRrfs = bitv(1);
constexpr unsigned kAnfePos = 2, kAnfsPos = 4;
constexpr uint32_t kAnfMsk = 3, kAnfFifo1 = 1;
constexpr uint32_t kFnOm[2] = {bitv(9), bitv(8)};  // F0OM, F1OM
// TXBC / TXFQS
constexpr uint32_t kTfqm = bitv(24);
constexpr unsigned kTfgiPos = 8, kTfqpiPos = 16;
constexpr uint32_t kTfqf = bitv(21);
// Elements
constexpr uint32_t kIdMsk = 0x1FFFFFFF, kStdPos = 18, kStdMsk = 0x7FF, kRtr = bitv(29), kXtd = bitv(30);
constexpr unsigned kDlcPos = 16;
constexpr uint32_t kDlcMsk = 0xF, kBrs = bitv(20), kFdf = bitv(21), kAnmf = bitv(31);
constexpr uint32_t kDataOffset = 8;
constexpr uint32_t kRxFifoElements = 3, kTxBuffers = 3, kTxMask = (1u << kTxBuffers) - 1;
constexpr uint32_t kRxFifoBase[2] = {kRamRxFifo0, kRamRxFifo1};
constexpr uint64_t kPsPerSecond = 1000000000000ull;

}  // namespace

// The message RAM is zeroed here because peripheral_reset() leaves it alone.
Fdcan::Fdcan(ModelContext& ctx) : ctx_(ctx), regs_(ctx, *this), ram_(ctx, *this), mem_(kRamSize, 0) {
    peripheral_reset();
}

// Leaves the old bus before joining the new one, so the node is never attached to two; a null bus
// just disconnects it.
void Fdcan::attach(CanBus* bus) {
    if (bus_) bus_->detach(this);
    bus_ = bus;
    if (bus_) bus_->attach(this);
}

// Puts the node in INIT and off the bus, with no requests and no flags. The RAM contents, the bus
// attachment and the statistics are kept. update_irq() comes last so that the cleared flags also
// lower both interrupt lines.
void Fdcan::peripheral_reset() {
    cccr_ = kInit;
    nbtp_ = kNbtpReset;
    dbtp_ = kDbtpReset;
    test_ = rwd_ = tscc_ = tdcr_ = 0;
    tocc_ = kToccReset;
    ir_ = ie_ = ils_ = ile_ = rxgfc_ = txbc_ = 0;
    xidam_ = kXidamReset;
    txbtie_ = txbcie_ = 0;
    cel_ = 0;
    lec_ = kLecNoChange;
    flush_queues();
    counters_ = CanErrorCounters{};
    bus_off_ = recovering_ = false;
    join_at_ = recovery_end_ = kNever;
    update_irq();
}

// Resets indices and request bits only; the elements stay in RAM. With in_flight_ at -1, a
// tx_done() that arrives later for a frame already taken is ignored.
void Fdcan::flush_queues() {
    rx_[0] = rx_[1] = RxFifo{};
    tx_get_ = tx_fill_ = 0;
    txbrp_ = txbto_ = txbcf_ = 0;
    in_flight_ = -1;
    cancel_in_flight_ = 0;
}

// ------------------------------------------------------------------ registers

bool Fdcan::configuring() const { return (cccr_ & kInit) && (cccr_ & kCce); }

// Length of a nominal bit in picoseconds; the NBTP fields hold each value less one. The reset
// value gives prescaler 1 and 1 + 11 + 4 = 16 quanta, which at a 160 MHz kernel clock is 100000
// ps, or 10 Mbit/s. A stopped clock gives 0, which bitrate() checks before dividing.
uint64_t Fdcan::bit_ps() const {
    const uint64_t brp = ((nbtp_ >> kNbrpPos) & kNbrpMsk) + 1;
    const uint64_t quanta =
        kSyncQuanta + ((nbtp_ >> kNtseg1Pos) & kNtseg1Msk) + 1 + ((nbtp_ >> kNtseg2Pos) & kNtseg2Msk) + 1;
    const uint64_t hz = kernel_clock_ ? kernel_clock_() : kKernelClockHz;
    return hz ? brp * quanta * kPsPerSecond / hz : 0;
}

uint64_t Fdcan::bitrate() const {
    const uint64_t ps = bit_ps();
    return ps ? kPsPerSecond / ps : 0;
}

bool Fdcan::fifo_mode() const { return !(txbc_ & kTfqm); }

// Derived from the get index and the fill level, so it cannot disagree with them: get 2 and fill 2
// give (2 + 2) % 3 = 1.
uint32_t Fdcan::fifo_put() const { return (tx_get_ + tx_fill_) % kTxBuffers; }

uint32_t Fdcan::txfqs() const {
    uint32_t free = 0, put = 0;
    if (fifo_mode()) {
        // The FIFO holds the buffers from the get index to the put index,
        // cancelled or not: only the head leaving frees them.
        free = kTxBuffers - tx_fill_;
        put = fifo_put();
    } else {
        while (put < kTxBuffers && (txbrp_ & (1u << put))) ++put;
        // With all three buffers pending the search stops at 3, which is no buffer, so the index
        // wraps to 0; free is then 0 and TFQF is set.
        put %= kTxBuffers;
        free = kTxBuffers;
        for (uint32_t i = 0; i < kTxBuffers; ++i) free -= (txbrp_ >> i) & 1u;
    }
    // In FIFO mode, get 1 and fill 1 give free 2 and put 2, which reads as 0x00020102.
    uint32_t v = free | tx_get_ << kTfgiPos | put << kTfqpiPos;
    if (free == 0) v |= kTfqf;
    return v;
}

uint32_t Fdcan::rxfs(int n) const {
    const RxFifo& f = rx_[n];
    uint32_t v = f.fill | f.get << kFgiPos | f.put << kFpiPos;
    if (f.fill == kRxFifoElements) v |= kFifoFull;
    // The lost bit mirrors the RFnL flag, so clearing that flag through IR clears it here too.
    if (ir_ & kRfL[n]) v |= kFifoLost;
    return v;
}

uint32_t Fdcan::read_reg(uint32_t offset) {
    // Returning before the switch also keeps an unclocked read from clearing the error log and
    // last error code.
    if (!clocked_) return 0;
    switch (offset) {
        case CREL:
            return kCrelReset;
        case ENDN:
            return kEndnReset;
        case DBTP:
            return dbtp_;
        case TEST:
            return test_;
        case RWD:
            return rwd_;
        case CCCR:
            return cccr_;
        case NBTP:
            return nbtp_;
        case TSCC:
            return tscc_;
        case TOCC:
            return tocc_;
        case TOCV:
            return kTocvReset;
        case ECR: {
            // The REC field ends at 127, so a higher count is clamped and RP reports that the
            // passive limit was reached.
            const uint32_t rec = std::min(counters_.rec, kRecMax);
            uint32_t v = std::min(counters_.tec, uint32_t(0xFF)) | rec << kRecPos | cel_ << kCelPos;
            if (counters_.rec >= CanErrorCounters::kPassive) v |= kRp;
            cel_ = 0;  // the error logging count is cleared by reading
            return v;
        }
        case PSR: {
            // Activity shows only whether the join time has passed: a running frame still reads as
            // idle, not as receiving or transmitting.
            const bool active = join_at_ != kNever && ctx_.now() >= join_at_ && !(cccr_ & kInit);
            uint32_t v = lec_ | kLecNoChange << kDlecPos | (active ? kActIdle : kActSync) << kActPos;
            if (counters_.passive()) v |= kEpBit;
            if (counters_.warning()) v |= kEwBit;
            if (bus_off_) v |= kBoBit;
            // The code is already in v; until the next error or good frame, later reads return 7
            // for no change.
            lec_ = kLecNoChange;
            return v;
        }
        case TDCR:
            return tdcr_;
        case IR:
            return ir_;
        case IE:
            return ie_;
        case ILS:
            return ils_;
        case ILE:
            return ile_;
        case RXGFC:
            return rxgfc_;
        case XIDAM:
            return xidam_;
        case RXF0S:
            return rxfs(0);
        case RXF1S:
            return rxfs(1);
        case TXBC:
            return txbc_;
        case TXFQS:
            return txfqs();
        case TXBRP:
            return txbrp_;
        case TXBTO:
            return txbto_;
        case TXBCF:
            return txbcf_;
        case TXBTIE:
            return txbtie_;
        case TXBCIE:
            return txbcie_;
        default:
            return 0;
    }
}

// Stores a value only in configuration mode, with INIT and CCE both set; otherwise the register
// keeps its value and the write is counted. Callers mask off the bits that the register does not
// hold.
void Fdcan::write_protected(uint32_t* reg, uint32_t value) {
    if (!configuring()) {
        ++stats_.ignored_writes;
        return;
    }
    *reg = value;
}

void Fdcan::write_reg(uint32_t offset, uint32_t value) {
    if (!clocked_) return;
    switch (offset) {
        case CCCR:
            write_cccr(value);
            break;
        case DBTP:
            write_protected(&dbtp_, value & 0x009F1FFF);
            break;
        case NBTP:
            write_protected(&nbtp_, value & 0xFFFFFF7F);
            break;
        case TEST:
            write_protected(&test_, value & 0x70);
            break;
        case RWD:
            write_protected(&rwd_, value & 0xFF);
            break;
        case TSCC:
            write_protected(&tscc_, value & 0x000F0003);
            break;
        case TOCC:
            write_protected(&tocc_, value & 0xFFFF0007);
            break;
        case TDCR:
            write_protected(&tdcr_, value & 0x7F7F);
            break;
        case RXGFC:
            write_protected(&rxgfc_, value & 0x0F1F033F);
            break;
        case XIDAM:
            write_protected(&xidam_, value & kIdMsk);
            break;
        case TXBC:
            write_protected(&txbc_, value & kTfqm);
            break;
        case IR:
            ir_ &= ~(value & kIrMask);
            break;
        case IE:
            ie_ = value & kIrMask;
            break;
        case ILS:
            ils_ = value & 0x7F;
            break;
        case ILE:
            ile_ = value & 3;
            break;
        case RXF0A:
            acknowledge(0, value & kFaiMsk);
            break;
        case RXF1A:
            acknowledge(1, value & kFaiMsk);
            break;
        case TXBAR:
            // Only CCE blocks requests. With INIT alone set they are accepted and wait, since
            // tx_ready_time() returns kNever until the node is out of INIT and has a join time.
            if (cccr_ & kCce) {
                ++stats_.ignored_writes;
            } else {
                add_requests(value & kTxMask);
            }
            break;
        case TXBCR:
            if (cccr_ & kCce) {
                ++stats_.ignored_writes;
            } else {
                cancel_requests(value & kTxMask);
            }
            break;
        case TXBTIE:
            txbtie_ = value & kTxMask;
            break;
        case TXBCIE:
            txbcie_ = value & kTxMask;
            break;
        default:
            break;
    }
    // Flag, enable, routing and cancel writes can all change an interrupt line, so the lines are
    // recomputed after every clocked write.
    update_irq();
}

// Builds the new value from the old one in a fixed order. Protected bits are judged by the mode
// before the write, CSR comes before INIT because a clock stop forces INIT, and CCE comes last
// because it depends on INIT.
void Fdcan::write_cccr(uint32_t value) {
    const uint32_t old = cccr_;
    uint32_t next = old;
    // Protected bits change only in configuration mode.
    if (configuring()) {
        // configuring() still looks at the old CCCR, so the write that clears INIT and CCE can
        // change protected bits as well.
        next = (next & ~kCccrProtected) | (value & kCccrProtected);
    } else if ((value ^ old) & kCccrProtected) {
        // Only the protected bits are refused and counted; the rest of the write goes ahead.
        ++stats_.ignored_writes;
    }
    // A clock stop request finishes at once (nothing is left to send mid-frame
    // in this model): INIT and CSA set; clearing CSR clears CSA.
    if (value & kCsr) {
        next |= kCsr | kCsa | kInit;
    } else {
        next &= ~(kCsr | kCsa);
    }
    const bool init = (value & kInit) || (next & kCsr);
    if (init) {
        next |= kInit;
    } else {
        next &= ~(kInit | kCce);
    }
    // CCE is accepted only if INIT was set before this write. Writing 0x3 in normal operation sets
    // INIT alone, and a second write of 0x3 then sets CCE.
    if (init && (old & kInit) && (value & kCce)) {
        if (!(old & kCce)) flush_queues();  // setting CCE empties every FIFO and the Tx queue state
        next |= kCce;
    } else if (!(value & kCce)) {
        next &= ~kCce;
    }
    cccr_ = next;
    if ((next & kInit) && !(old & kInit)) join_at_ = kNever;  // leaves the bus
    if (!(next & kInit) && (old & kInit)) leave_init(ctx_.now());
}

// Called when INIT goes from 1 to 0. After a bus-off it starts the recovery count and leaves the
// join to on_time(); otherwise it sets the time from which the node may send and receive.
void Fdcan::leave_init(Time now) {
    if (bus_off_) {
        // Recovery: 128 occurrences of 11 recessive bits, counted afresh
        // every time INIT is cleared.
        recovering_ = true;
        // Dividing by 1000 turns picoseconds into nanoseconds, after the product so that no
        // precision is lost early. At 500 kbit/s, 1408 bits of 2000000 ps take 2816000 ns.
        recovery_end_ = now + uint64_t(kCanRecoverySequences) * kCanIdleToJoinBits * bit_ps() / 1000;
        join_at_ = kNever;
        return;
    }
    Time from = now;
    // A frame still on the bus leaves no idle time, so the idle bits are counted from its end.
    if (bus_) from = std::max(from, bus_->busy_until());
    join_at_ = from + uint64_t(kCanIdleToJoinBits) * bit_ps() / 1000;
}

// Sets INIT, so recovery does not begin until software clears it. Pending requests and error
// counters are kept; the counters restart when recovery ends, and the requests can then go out
// unless setting CCE has flushed them.
void Fdcan::enter_bus_off(Time) {
    bus_off_ = true;
    ++stats_.bus_off_entries;
    cccr_ |= kInit;
    cccr_ &= ~kCce;
    join_at_ = kNever;
    recovering_ = false;
    recovery_end_ = kNever;
    set_ir(kBo);
}

// Setting INIT during recovery withdraws the event; clearing it again makes leave_init() compute a
// new end.
Time Fdcan::next_event() const { return recovering_ && !(cccr_ & kInit) ? recovery_end_ : kNever; }

void Fdcan::on_time(Time now) {
    if (!recovering_ || now < recovery_end_) return;
    recovering_ = false;
    recovery_end_ = kNever;
    bus_off_ = false;
    counters_ = CanErrorCounters{};
    lec_ = uint32_t(CanError::Bit0);  // each 11-bit sequence logs a Bit0 error
    // No further idle wait is added, since the recovery time already consisted of idle bits.
    join_at_ = now;
    // BO marks a change in either direction, so it is set on leaving bus-off as well as on
    // entering; PSR tells which.
    set_ir(kBo);
    update_irq();
}

void Fdcan::bus_activity(Time start, Time end) {
    // Recovery counts recessive bits only: a frame on the bus pushes it back.
    if (recovering_ && !(cccr_ & kInit) && end > start) recovery_end_ += end - start;
}

// ------------------------------------------------------------------ transmit

void Fdcan::add_requests(uint32_t bits) {
    // In FIFO mode the buffers enter in order from the put index.
    const uint32_t first = fifo_mode() ? fifo_put() : 0;
    // Starting at the put index lets one write fill the FIFO across the wrap. With get 2, fill 0
    // and bits 0b101, buffer 2 enters first, the put index moves to 0, and buffer 0 then enters
    // behind it.
    for (uint32_t k = 0; k < kTxBuffers; ++k) {
        const uint32_t i = (first + k) % kTxBuffers, b = 1u << i;
        if (!(bits & b) || (txbrp_ & b)) continue;
        txbrp_ |= b;
        // A new request wipes the buffer's previous outcome, so TXBTO and TXBCF describe the
        // latest request only.
        txbto_ &= ~b;
        txbcf_ &= ~b;
        if (fifo_mode() && tx_fill_ < kTxBuffers && i == fifo_put()) ++tx_fill_;
    }
}

void Fdcan::leave_fifo_head() {
    // The get index passes the head and every buffer behind it whose
    // request was cancelled meanwhile.
    do {
        // Needs a fill level of at least 1. With get 0, fill 3 and buffer 1 cancelled, the first
        // pass stops on buffer 1, whose request is gone, and the second on buffer 2, leaving fill
        // 1.
        tx_get_ = (tx_get_ + 1) % kTxBuffers;
        --tx_fill_;
    } while (tx_fill_ > 0 && !(txbrp_ & (1u << tx_get_)));
}

// Takes a request out after it was sent, cancelled or dropped; the caller records which in TXBTO
// or TXBCF. A buffer that is not pending is left alone, so TFE is raised only when a real request
// was the last one.
void Fdcan::remove_pending(uint32_t index) {
    const uint32_t b = 1u << index;
    if (!(txbrp_ & b)) return;
    txbrp_ &= ~b;
    // A buffer behind the head keeps its place until the head leaves.
    if (fifo_mode() && tx_fill_ > 0 && index == tx_get_) leave_fifo_head();
    if (txbrp_ == 0) set_ir(kTfe);
}

void Fdcan::cancel_requests(uint32_t bits) {
    for (uint32_t i = 0; i < kTxBuffers; ++i) {
        const uint32_t b = 1u << i;
        if (!(bits & b) || !(txbrp_ & b)) continue;
        if (in_flight_ == int(i)) {
            // The request bit stays set for now: tx_done() discards the cancel and reports the
            // frame as sent, while tx_failed() carries it out.
            cancel_in_flight_ |= b;  // decided when the frame ends
            continue;
        }
        remove_pending(i);
        txbcf_ |= b;
        if (txbcie_ & b) set_ir(kTcf);
    }
}

// Picks the buffer to send next, or -1 if there is none. In FIFO mode only the head qualifies,
// whatever its identifier.
int Fdcan::next_tx_index() const {
    if (fifo_mode()) return tx_fill_ > 0 && (txbrp_ & (1u << tx_get_)) ? int(tx_get_) : -1;
    // Queue mode: the lowest identifier first, the lower buffer on a tie.
    int best = -1;
    uint64_t best_key = 0;
    for (uint32_t i = 0; i < kTxBuffers; ++i) {
        if (!(txbrp_ & (1u << i))) continue;
        const uint32_t t0 = ram_word(kRamTxBuffers + kElementSize * i);
        CanWireFrame f;
        f.extended = t0 & kXtd;
        // Standard identifiers sit in bits 18 to 28, so 0x123 is stored as 0x048C0000; extended
        // ones use the low 29 bits as they are.
        f.id = f.extended ? t0 & kIdMsk : (t0 >> kStdPos) & kStdMsk;
        f.remote = t0 & kRtr;
        const uint64_t key = can_arbitration_key(f);
        if (best < 0 || key < best_key) {
            best = int(i);
            best_key = key;
        }
    }
    return best;
}

// Returns 0 while the node takes no part in the bus: unclocked, in INIT, bus-off or before its
// join time.
uint64_t Fdcan::bus_bit_ps(Time now) const {
    if (!clocked_ || (cccr_ & kInit) || bus_off_ || join_at_ == kNever || now < join_at_) return 0;
    return bit_ps();
}

// The time returned may lie in the past, which means that the node can send at once.
Time Fdcan::tx_ready_time() const {
    if (!clocked_ || (cccr_ & kInit) || bus_off_ || join_at_ == kNever || next_tx_index() < 0) return kNever;
    return join_at_;
}

CanWireFrame Fdcan::tx_frame() {
    const int i = next_tx_index();
    CanWireFrame f;
    if (i < 0) return f;
    // From here until tx_done() or tx_failed(), a cancel of this buffer is only noted. With
    // nothing to send, the method has already returned an empty frame and marked nothing.
    in_flight_ = i;
    const uint32_t base = kRamTxBuffers + kElementSize * uint32_t(i);
    const uint32_t t0 = ram_word(base), t1 = ram_word(base + 4);
    f.extended = t0 & kXtd;
    f.id = f.extended ? t0 & kIdMsk : (t0 >> kStdPos) & kStdMsk;
    f.remote = t0 & kRtr;
    f.dlc = uint8_t((t1 >> kDlcPos) & kDlcMsk);
    // Without FDOE every frame goes out in classic format.
    f.fdf = (cccr_ & kFdoe) && (t1 & kFdf);
    // Depends on the line before: a frame forced into classic format also loses its bit rate
    // switch.
    f.brs = f.fdf && (t1 & kBrs);
    std::memcpy(f.data, mem_.data() + base + kDataOffset, f.data_len());
    return f;
}

void Fdcan::tx_done(Time) {
    if (in_flight_ < 0) return;
    const uint32_t i = uint32_t(in_flight_), b = 1u << i;
    in_flight_ = -1;
    // Success wins over a cancel asked for while the frame was on its way, so TXBTO is set and
    // TXBCF is not.
    cancel_in_flight_ &= ~b;
    const uint32_t base = kRamTxBuffers + kElementSize * i;
    CanWireFrame f;
    const uint32_t t0 = ram_word(base), t1 = ram_word(base + 4);
    f.extended = t0 & kXtd;
    f.id = f.extended ? t0 & kIdMsk : (t0 >> kStdPos) & kStdMsk;
    f.remote = t0 & kRtr;
    f.dlc = uint8_t((t1 >> kDlcPos) & kDlcMsk);
    std::memcpy(f.data, mem_.data() + base + kDataOffset, f.data_len());
    remove_pending(i);
    txbto_ |= b;
    if (txbtie_ & b) set_ir(kTc);
    counters_.tx_success();
    lec_ = uint32_t(CanError::None);
    ++stats_.frames_sent;
    note_frame("can_tx", f, nullptr);
    update_irq();
}

void Fdcan::tx_failed(Time t, CanError e) {
    // Saved before the counters move, because note_state_change() finds a crossing by comparing
    // old and new states.
    const bool was_passive = counters_.passive(), was_warning = counters_.warning();
    ++stats_.tx_errors;
    counters_.tx_error(e);
    note_error(e);
    // A frame that is not dropped keeps its TXBRP bit and its place, so next_tx_index() can offer
    // it again; in queue mode a lower identifier requested meanwhile goes first.
    if (in_flight_ >= 0) {
        const uint32_t i = uint32_t(in_flight_), b = 1u << i;
        in_flight_ = -1;
        // A frame that failed while a cancel was asked for, or with automatic
        // retransmission off, is dropped with TXBCF; others are retried.
        if ((cancel_in_flight_ & b) || (cccr_ & kDar)) {
            cancel_in_flight_ &= ~b;
            remove_pending(i);
            txbcf_ |= b;
            if (txbcie_ & b) set_ir(kTcf);
        }
    }
    note_state_change(was_passive, was_warning);
    if (counters_.bus_off()) enter_bus_off(t);
    update_irq();
}

// ------------------------------------------------------------------ receive

void Fdcan::acknowledge(int n, uint32_t index) {
    RxFifo& f = rx_[n];
    if (index >= kRxFifoElements || f.fill == 0) return;
    // Acknowledging an index releases that element and every older one. With get 2, fill 2 and
    // index 0, (0 + 3 - 2) % 3 + 1 = 2 elements go and get becomes 1. Adding 3 first keeps the
    // unsigned difference from wrapping.
    const uint32_t released = (index + kRxFifoElements - f.get) % kRxFifoElements + 1;
    // An index beyond the filled part changes nothing: get 0, fill 1 and index 2 would release 3
    // elements.
    if (released > f.fill) return;
    f.fill -= released;
    f.get = (index + 1) % kRxFifoElements;
}

void Fdcan::rx_frame(Time, const CanWireFrame& f) {
    // A node without FDOE cannot follow an FD frame, so it logs a form error and stores nothing.
    if (f.fdf && !(cccr_ & kFdoe)) {
        rx_error(0, CanError::Form);
        return;
    }
    const bool was_passive = counters_.passive(), was_warning = counters_.warning();
    // Counted before any filtering, since a frame received correctly is a success on the bus even
    // if it is then rejected.
    counters_.rx_success();
    lec_ = uint32_t(CanError::None);
    note_state_change(was_passive, was_warning);
    if (f.remote && (rxgfc_ & (f.extended ? kRrfe : kRrfs))) return;
    // No filter list is consulted, so the non-matching rule decides for every frame: 0 selects
    // FIFO 0, 1 selects FIFO 1, and 2 or 3 reject it.
    const uint32_t anf = (rxgfc_ >> (f.extended ? kAnfePos : kAnfsPos)) & kAnfMsk;
    if (anf > kAnfFifo1) return;  // rejected
    store(int(anf), f);
    update_irq();
}

void Fdcan::store(int n, const CanWireFrame& f) {
    RxFifo& fifo = rx_[n];
    if (fifo.fill == kRxFifoElements) {
        // In blocking mode the new frame is lost and the stored ones stay untouched; RFnL is
        // raised only here.
        if (!(rxgfc_ & kFnOm[n])) {
            set_ir(kRfL[n]);
            ++stats_.messages_lost;
            note_frame("can_rx", f, "lost");
            return;
        }
        // Overwrite mode: the oldest element gives way.
        fifo.get = (fifo.get + 1) % kRxFifoElements;
        // A full ring has put equal to get, so the write below lands on the slot just given up.
        --fifo.fill;
    }
    const uint32_t base = kRxFifoBase[n] + kElementSize * fifo.put;
    uint32_t r0 = f.extended ? (f.id & kIdMsk) | kXtd : (f.id & kStdMsk) << kStdPos;
    if (f.remote) r0 |= kRtr;
    // ANMF is set on each element because frames are accepted without a filter match.
    uint32_t r1 = uint32_t(f.dlc & kDlcMsk) << kDlcPos | kAnmf;
    if (f.fdf) r1 |= kFdf;
    if (f.brs) r1 |= kBrs;
    set_ram_word(base, r0);
    set_ram_word(base + 4, r1);
    std::memcpy(mem_.data() + base + kDataOffset, f.data, f.data_len());
    fifo.put = (fifo.put + 1) % kRxFifoElements;
    ++fifo.fill;
    set_ir(kRfN[n]);
    // Raised by the frame that fills the third element, not by the first one that finds no room.
    if (fifo.fill == kRxFifoElements) set_ir(kRfF[n]);
    ++stats_.frames_received;
    note_frame("can_rx", f, n == 0 ? "0" : "1");
}

void Fdcan::rx_error(Time, CanError e) {
    const bool was_passive = counters_.passive(), was_warning = counters_.warning();
    ++stats_.rx_errors;
    counters_.rx_error();
    note_error(e);
    note_state_change(was_passive, was_warning);
    update_irq();
}

void Fdcan::note_error(CanError e) {
    lec_ = uint32_t(e);
    set_ir(kPea);
    // The log saturates: 255 errors are counted, and each further one sets ELO until a read of ECR
    // or a reset clears the count.
    if (cel_ == kCelMax) {
        set_ir(kElo);
    } else {
        ++cel_;
    }
}

// Compares for difference, so EP and EW are raised both when a limit is reached and when the count
// falls back below it.
void Fdcan::note_state_change(bool was_passive, bool was_warning) {
    if (counters_.passive() != was_passive) set_ir(kEp);
    if (counters_.warning() != was_warning) set_ir(kEw);
}

// ------------------------------------------------------------------ interrupts

void Fdcan::set_ir(uint32_t bits) { ir_ |= bits; }

void Fdcan::update_irq() {
    bool line[2] = {false, false};
    const uint32_t active = ir_ & ie_;
    for (unsigned g = 0; g < std::size(kIlsGroups); ++g) {
        if (active & kIlsGroups[g]) line[(ils_ >> g) & 1u] = true;
    }
    ctx_.set_irq(kIrqLine0, clocked_ && (ile_ & 1u) && line[0]);
    ctx_.set_irq(kIrqLine1, clocked_ && (ile_ & 2u) && line[1]);
}

// ------------------------------------------------------------------ message RAM

uint32_t Fdcan::ram_word(uint32_t offset) const {
    uint32_t v = 0;
    std::memcpy(&v, mem_.data() + offset, 4);
    return v;
}

// Does no bounds check; callers pass offsets built from an element index below 3.
void Fdcan::set_ram_word(uint32_t offset, uint32_t value) { std::memcpy(mem_.data() + offset, &value, 4); }

uint32_t Fdcan::Ram::read(uint32_t offset, Width w) {
    const uint32_t n = uint32_t(w);
    // An access that runs past the end is refused whole: it reads 0, and the matching write is
    // dropped.
    if (offset + n > m_.mem_.size()) return 0;
    uint32_t v = 0;
    std::memcpy(&v, m_.mem_.data() + offset, n);
    return v;
}

void Fdcan::Ram::write(uint32_t offset, uint32_t value, Width w) {
    const uint32_t n = uint32_t(w);
    if (offset + n > m_.mem_.size()) return;
    std::memcpy(m_.mem_.data() + offset, &value, n);
}

void Fdcan::Ram::reset(ResetKind kind) {
    // SRAM keeps its contents through a system reset.
    if (kind == ResetKind::PowerOn) std::fill(m_.mem_.begin(), m_.mem_.end(), 0);
}

// ------------------------------------------------------------------ timeline

void Fdcan::note_frame(const char* name, const CanWireFrame& f, const char* where) {
    if (!record_) return;
    char id[16];
    std::snprintf(id, sizeof id, f.extended ? "0x%08x" : "0x%03x", f.id);
    std::string data;
    for (uint8_t i = 0; i < f.data_len(); ++i) {
        // Two hex digits and the terminator.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", f.data[i]);
        data += b;
    }
    std::vector<Event::Field> fields{{"id", id, true}, {"data", data, true}};
    if (f.extended) fields.push_back({"ext", "true", false});
    if (f.remote) fields.push_back({"rtr", "true", false});
    // A null `where` marks a sent frame; otherwise it is "lost" or the number of the FIFO that
    // took the frame.
    if (where && std::strcmp(where, "lost") == 0) {
        fields.push_back({"lost", "true", false});
    } else if (where) {
        fields.push_back({"fifo", where, false});
    }
    ctx_.record(name, std::move(fields));
}

}  // namespace sim
