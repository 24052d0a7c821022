// The flash interface as RM0440 describes it (chapter 5; category 4 geometry:
// one bank of 2 KB pages), with the behaviour a loader's driver relies on and the
// faults tests inject into it.
#include "flash_ctrl.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kRegionSize = 0x400;

// Register offsets.
constexpr uint32_t kAcr = 0x00, kPdkeyr = 0x04, kKeyr = 0x08, kOptkeyr = 0x0C, kSr = FlashCtrl::kSrOffset, kCr = 0x14;

constexpr uint32_t kAcrReset = 0x00040601;  // LATENCY 1, ICEN, DCEN, DBG_SWEN
constexpr uint32_t kAcrLatency = 0xF;
constexpr uint32_t kAcrPrften = bit(8), kAcrIcen = bit(9), kAcrDcen = bit(10), kAcrIcrst = bit(11), kAcrDcrst = bit(12);
constexpr uint32_t kAcrRunPd = bit(13), kAcrSleepPd = bit(14), kAcrDbgSwen = bit(18);
constexpr uint32_t kAcrWritable =
    kAcrLatency | kAcrPrften | kAcrIcen | kAcrDcen | kAcrIcrst | kAcrDcrst | kAcrRunPd | kAcrSleepPd | kAcrDbgSwen;

constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;

constexpr uint32_t kSrEop = bit(0), kSrOperr = bit(1), kSrProgerr = bit(3), kSrWrperr = bit(4), kSrPgaerr = bit(5);
constexpr uint32_t kSrSizerr = bit(6), kSrPgserr = bit(7), kSrMiserr = bit(8), kSrFasterr = bit(9);
constexpr uint32_t kSrRderr = bit(14), kSrOptverr = bit(15);
constexpr uint32_t kSrClearable = kSrEop | kSrOperr | kSrProgerr | kSrWrperr | kSrPgaerr | kSrSizerr | kSrPgserr |
                                  kSrMiserr | kSrFasterr | kSrRderr | kSrOptverr;
// Flags an operation refuses to start over (it raises PGSERR instead).
constexpr uint32_t kSrProgrammingErrors =
    kSrProgerr | kSrWrperr | kSrPgaerr | kSrSizerr | kSrPgserr | kSrMiserr | kSrFasterr;

constexpr uint32_t kCrPg = bit(0), kCrPer = bit(1), kCrMer1 = bit(2);
constexpr uint32_t kCrPnbPos = 3, kCrPnbMask = 0x7F << kCrPnbPos;  // 128 pages
constexpr uint32_t kCrStrt = bit(16), kCrFstpg = bit(18);
constexpr uint32_t kCrEopie = bit(24), kCrErrie = bit(25), kCrRderrie = bit(26);
constexpr uint32_t kCrSecProt1 = bit(28), kCrOptlock = bit(30), kCrLock = bit(31);
constexpr uint32_t kCrReset = kCrLock | kCrOptlock;
constexpr uint32_t kCrPlain = kCrPg | kCrPer | kCrMer1 | kCrPnbMask | kCrFstpg | kCrEopie | kCrErrie | kCrRderrie;
// Writing 0 to these leaves them set: write_cr ORs the old value back in. LOCK falls through the
// key sequence, and reset reloads CR.
constexpr uint32_t kCrSetOnly = kCrSecProt1 | kCrOptlock | kCrLock;

constexpr uint32_t kErasedWord = 0xFFFFFFFF;
constexpr uint8_t kErasedByte = 0xFF;
constexpr uint32_t kDoubleWord = 8;
// What a double word's second word holds when power fails while it is
// being programmed: only some of its zero bits got there.
constexpr uint32_t kHalfProgrammed = 0x55555555;

void hex(char (&out)[16], uint32_t value) { std::snprintf(out, sizeof out, "0x%08x", value); }

}  // namespace

FlashCtrl::FlashCtrl(ModelContext& ctx, Memory& array)
    : WordPeripheral(ctx, "flash", kBase, kRegionSize), array_(array) {
    reset(ResetKind::PowerOn);
}

uint32_t FlashCtrl::load(uint32_t addr) const {
    uint32_t v;
    std::memcpy(&v, array_.ptr(addr, sizeof v), sizeof v);
    return v;
}

void FlashCtrl::store(uint32_t addr, uint32_t v) { std::memcpy(array_.ptr(addr, sizeof v), &v, sizeof v); }

// ---------------------------------------------------------------- registers

bool FlashCtrl::locked() const { return (cr_ & kCrLock) != 0; }

bool FlashCtrl::dcache_enabled() const { return (acr_ & kAcrDcen) != 0; }

// BSY is never kept in sr_; it is worked out at each read from the end time or the stuck-busy
// fault, so no event has to clear it.
uint32_t FlashCtrl::sr() const { return sr_ | ((busy() || stuck_busy_) ? kSrBsy : 0); }

uint32_t FlashCtrl::read_word(uint32_t offset) {
    switch (offset) {
        case kAcr:
            return acr_;
        case kSr:
            return sr();
        case kCr:
            return cr_;
        default:
            return 0;  // key registers are write-only
    }
}

void FlashCtrl::write_word(uint32_t offset, uint32_t value) {
    switch (offset) {
        case kAcr:
            write_acr(value);
            break;
        case kKeyr:
            write_keyr(value);
            break;
        case kSr:
            // Write 1 to clear: with 0x81 in sr_, writing 0x80 leaves 0x01. Flags written as 0
            // stay, and BSY is outside the mask.
            sr_ &= ~(value & kSrClearable);
            break;
        case kCr:
            write_cr(value);
            break;
        case kPdkeyr:
        case kOptkeyr:
        default:
            break;
    }
}

// Array contents, injected faults, timing and counters survive, so a fault armed before a reset is
// still armed after it.
void FlashCtrl::reset(ResetKind) {
    acr_ = kAcrReset;
    sr_ = 0;
    cr_ = kCrReset;
    key_step_ = 0;
    locked_out_ = false;
    busy_until_ = 0;
    first_pending_ = false;
}

void FlashCtrl::write_acr(uint32_t value) {
    const uint32_t next = value & kAcrWritable;
    // Compared with the old acr_, so this must come before the assignment below. Holding DCRST at
    // 1 over several writes counts as one reset at most.
    const bool dcrst_rises = (next & kAcrDcrst) && !(acr_ & kAcrDcrst);
    if (dcrst_rises && !(next & kAcrDcen)) ++dcache_resets_;
    acr_ = next;
}

void FlashCtrl::write_keyr(uint32_t value) {
    if (locked_out_ || !locked()) return;
    // key_step_ is 1 after a correct first key, so writing kKey1 twice in a row fails at the
    // second write.
    const uint32_t expected = key_step_ == 0 ? kKey1 : kKey2;
    if (value != expected) {
        // On the chip this is also a bus error; CR stays locked until reset.
        locked_out_ = true;
        key_step_ = 0;
        record_flash_event("flash_lockout", kBase + kKeyr);
        return;
    }
    if (key_step_ == 0) {
        key_step_ = 1;
        return;
    }
    key_step_ = 0;
    cr_ &= ~kCrLock;
    ++unlocks_;
}

void FlashCtrl::write_cr(uint32_t value) {
    if (locked() || stuck_busy_) return;
    // The lock was open above, so LOCK in the result comes from value alone. STRT is in neither
    // mask: it never reads back and is taken from value below.
    cr_ = (cr_ & kCrSetOnly) | (value & (kCrPlain | kCrSetOnly));
    // A half-written double word is dropped when programming mode ends.
    if (!(cr_ & kCrPg)) first_pending_ = false;
    if (locked()) {
        key_step_ = 0;
        first_pending_ = false;
        return;
    }
    if (value & kCrStrt) start_erase();
}

// ---------------------------------------------------------------- operations

bool FlashCtrl::error_pending() const { return (sr_ & kSrProgrammingErrors) != 0; }

void FlashCtrl::fail(uint32_t flags) {
    sr_ |= flags;
    if (cr_ & kCrErrie) sr_ |= kSrOperr;
}

void FlashCtrl::succeed() {
    if (cr_ & kCrEopie) sr_ |= kSrEop;
}

// Busy is kept as an end time, not a flag: a run may end (time limit) in
// the middle of the stall, and the operation then still finishes on time.
void FlashCtrl::run_operation(Time duration) {
    busy_until_ = ctx().now() + duration;
    ctx().flash_operation(duration);
}

bool FlashCtrl::busy() const { return ctx().now() < busy_until_; }

// Contents change at once and the time is charged afterwards. MER1 wins over PER, and a mass erase
// takes one erase_time_, the same as a page.
void FlashCtrl::start_erase() {
    const bool erase = (cr_ & (kCrPer | kCrMer1)) != 0;
    if (!erase || (cr_ & kCrPg) || error_pending()) return fail(kSrPgserr);
    if (cr_ & kCrMer1) {
        // Each page counts as an operation for the power-loss countdown: with 3 armed, pages 0 and
        // 1 are erased, page 2 half erased and the rest untouched.
        for (uint32_t page = 0; page < kPages; ++page) {
            if (!erase_contents(page)) return;
        }
    } else if (!erase_contents((cr_ & kCrPnbMask) >> kCrPnbPos)) {
        return;
    }
    run_operation(erase_time_);
    succeed();
}

// Returns false when power failed; the caller must then skip run_operation and succeed, since
// power_loss has already set the busy time.
bool FlashCtrl::erase_contents(uint32_t page) {
    const uint32_t addr = array_.base() + page * kPageSize;
    ++erases_;
    char text[16], number[16];
    hex(text, addr);
    std::snprintf(number, sizeof number, "%u", page);
    ctx().record("flash_erase", {{"addr", text, true}, {"page", number, false}});
    if (power_fails_now()) {
        std::memset(array_.ptr(addr, kPageSize / 2), kErasedByte, kPageSize / 2);
        ctx().memory_changed(addr, kPageSize / 2);
        power_loss(addr, erase_time_ / 2);
        return false;
    }
    // The faulty word is read before the fill and put back after it. The erase still reports
    // success, so only reading the page back shows the leftover.
    const auto kept = erase_faults_.find(page);
    const bool keeps_word = kept != erase_faults_.end();
    const uint32_t kept_addr = keeps_word ? addr + kept->second : 0;
    const uint32_t kept_value = keeps_word ? load(kept_addr) : 0;
    std::memset(array_.ptr(addr, kPageSize), kErasedByte, kPageSize);
    if (keeps_word) store(kept_addr, kept_value);
    ctx().memory_changed(addr, kPageSize);
    return true;
}

// Takes a double word as two 32-bit stores, low word first. The first is only held in
// first_value_; the array changes when the second arrives at the next word.
void FlashCtrl::cpu_store(uint32_t addr, uint32_t value) {
    if (stuck_busy_) return;
    const bool sequence_ok = !locked() && (cr_ & kCrPg) && !(cr_ & (kCrPer | kCrMer1)) && !error_pending();
    if (!sequence_ok) {
        first_pending_ = false;
        return fail(kSrPgserr);
    }
    if (!first_pending_) {
        if (addr % 8 != 0) return fail(kSrPgaerr);
        first_pending_ = true;
        first_addr_ = addr;
        first_value_ = value;
        return;
    }
    // Cleared before the check, so a store elsewhere drops the held word too, and does not itself
    // become a new first word.
    first_pending_ = false;
    if (addr != first_addr_ + 4) return fail(kSrPgaerr);
    program(first_addr_, first_value_, value);
}

void FlashCtrl::program(uint32_t addr, uint32_t w0, uint32_t w1) {
    // A double word must be fully erased before it is programmed; the exception is writing all
    // zeros, accepted over any contents.
    const bool erased = load(addr) == kErasedWord && load(addr + 4) == kErasedWord;
    const bool invalidates = w0 == 0 && w1 == 0;
    if (!erased && !invalidates) return fail(kSrProgerr);
    ++programs_;
    char text[16];
    hex(text, addr);
    ctx().record("flash_program", {{"addr", text, true}});
    if (power_fails_now()) {
        store(addr, w0);
        // The first word lands whole, the second in part: 0x12345678 becomes 0x5775577D.
        store(addr + 4, w1 | kHalfProgrammed);
        ctx().memory_changed(addr, kDoubleWord);
        power_loss(addr, program_time_ / 2);
        return;
    }
    // Programming can only turn 1 into 0, hence the AND. Bits in the stuck mask keep their present
    // value: writing 0 to an erased word with mask 1 leaves 0x00000001.
    store(addr, load(addr) & (w0 | stuck_mask(addr)));
    store(addr + 4, load(addr + 4) & (w1 | stuck_mask(addr + 4)));
    ctx().memory_changed(addr, kDoubleWord);
    run_operation(program_time_);
    succeed();
}

// ---------------------------------------------------------------- faults

uint32_t FlashCtrl::stuck_mask(uint32_t addr) const {
    const auto it = stuck_bits_.find(addr);
    return it == stuck_bits_.end() ? 0 : it->second;
}

// 0 means disarmed and 1 fails the next operation. Each call uses up one count, so call it once
// per page erase or program, after the checks.
bool FlashCtrl::power_fails_now() {
    if (power_loss_countdown_ == 0) return false;
    return --power_loss_countdown_ == 0;
}

void FlashCtrl::power_loss(uint32_t addr, Time elapsed) {
    // elapsed is half the operation, so doubling it gives the full length. Set before the stall so
    // that it counts from the operation's start.
    busy_until_ = ctx().now() + 2 * elapsed;
    ctx().stall(elapsed);
    record_flash_event("flash_power_loss", addr);
    ctx().request_stop(StopKind::PowerLoss, "power lost during a flash operation");
}

void FlashCtrl::record_flash_event(const char* name, uint32_t addr) {
    char text[16];
    hex(text, addr);
    ctx().record(name, {{"addr", text, true}});
}

void FlashCtrl::set_timing(Timing t) {
    erase_time_ = t == Timing::Max ? kEraseMax : kEraseTypical;
    program_time_ = t == Timing::Max ? kProgramMax : kProgramTypical;
}

void FlashCtrl::reset_counters() { unlocks_ = erases_ = programs_ = dcache_resets_ = 0; }

// One word per page, rounded down: offset 0x12 keeps the word at 0x10. A second call for the page
// replaces the first, and the fault lasts until clear_faults.
void FlashCtrl::fail_erase(uint32_t page, uint32_t offset) { erase_faults_[page] = offset & ~3u; }

void FlashCtrl::stick_bits(uint32_t addr, uint32_t mask) { stuck_bits_[addr & ~3u] = mask; }

void FlashCtrl::lose_power_at_operation(uint32_t n) { power_loss_countdown_ = n; }

// While on, CR writes and CPU stores are dropped without an error flag, but key writes and SR
// clears still work.
void FlashCtrl::stick_busy(bool on) { stuck_busy_ = on; }

void FlashCtrl::clear_faults() {
    erase_faults_.clear();
    stuck_bits_.clear();
    power_loss_countdown_ = 0;
    stuck_busy_ = false;
    set_timing(Timing::Typical);
}

}  // namespace sim
