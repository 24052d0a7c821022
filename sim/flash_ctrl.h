// Model of the STM32G4 flash interface (FLASH at 0x40022000) with its one
// bank of 128 pages of 2 KB in the board's flash memory, from RM0440
// chapter 5 (read latency §5.3.3, unlocking §5.3.5, page erase §5.3.6,
// programming §5.3.7 to §5.3.9, registers §5.7). It reports each
// erased or programmed range through ModelContext::memory_changed.
//
// Registers: ACR (latency, prefetch, caches, DBG_SWEN), KEYR (unlock keys;
// a wrong key locks CR until the next reset), OPTKEYR (ignored), SR (error
// flags write-1-to-clear, BSY), CR (PG, PER, MER1, PNB, STRT, LOCK...; read
// only while LOCK is set). A page erase starts on STRT with PER; a double
// word is programmed when the second of two 32-bit CPU stores lands (the
// model is its board's FlashStoreSink). Each operation keeps BSY set for its
// datasheet time from its start (busy_until()) and tells the runner through
// ModelContext::flash_operation: the runner decides what the CPU can do
// meanwhile (the host runner lets SRAM code run and stalls fetches from
// flash; a runner that cannot tell stalls the CPU for the whole time).
//
// Flash rules: a double word is programmed only over an erased one (else
// PROGERR and nothing changes), unless the new data is all zeros; the first
// store must be 8-aligned and the second must go to the same double word
// (PGAERR); a store without PG, or with PER/MER1, or while an earlier error
// flag is still set is PGSERR. EOP and OPERR are only raised with EOPIE /
// ERRIE set, as on the chip.
//
// Not modelled: write protection (WRPERR), option bytes, fast programming,
// ECC, and byte or half-word stores (SIZERR: the CPU stores only words here).
// A key written while CR is already unlocked is ignored.
//
// Timeline: `flash_erase` {addr, page} and `flash_program` {addr} at the
// start of each operation, `flash_power_loss` {addr} when one is cut short,
// `flash_lockout` {addr of KEYR} when a wrong key locks CR until reset.
//
// Injected faults and the counters survive every reset (the flash contents
// do too); clear_faults() ends them and sets Typical timing again, and
// reset_counters() zeroes the counters.
#pragma once

#include <cstdint>
#include <map>

#include "memory.h"
#include "peripheral.h"

namespace sim {

class FlashCtrl : public WordPeripheral, public FlashStoreSink {
public:
    static constexpr uint32_t kBase = 0x40022000;
    static constexpr uint32_t kPages = 128;
    static constexpr uint32_t kPageSize = 2048;
    static constexpr uint32_t kSrOffset = 0x10;
    static constexpr uint32_t kSrBsy = 1u << 16;  // FLASH_SR.BSY
    // Datasheet flash characteristics of the G4 family, typical and maximum
    // (taken from memory of DS12589; no stored copy confirms them).
    static constexpr Time kEraseTypical = us(22020);
    static constexpr Time kEraseMax = us(24470);
    static constexpr Time kProgramTypical = ns(81700);
    static constexpr Time kProgramMax = ns(90800);

    FlashCtrl(ModelContext& ctx, Memory& array);

    uint32_t read_word(uint32_t offset) override;
    void write_word(uint32_t offset, uint32_t value) override;
    void reset(ResetKind kind) override;
    void cpu_store(uint32_t addr, uint32_t value) override;

    // ---- timing ----
    enum class Timing { Typical, Max };
    void set_timing(Timing t);  // Typical after construction
    Time erase_time() const { return erase_time_; }
    Time program_time() const { return program_time_; }

    // ---- observation ----
    bool locked() const;
    bool locked_out() const { return locked_out_; }  // by a wrong key, until reset
    bool busy() const;                               // an operation is running
    // When the running (or last) operation ends: a runner's instruction
    // fetches and data reads from the flash wait until then. While BSY is
    // stuck (stick_busy), kNever: a poll of SR reads the same for good.
    Time busy_until() const { return stuck_busy_ ? kNever : busy_until_; }
    bool dcache_enabled() const;
    uint32_t acr() const { return acr_; }
    uint32_t sr() const;
    uint32_t cr() const { return cr_; }
    uint64_t unlocks() const { return unlocks_; }              // completed key sequences
    uint64_t erases() const { return erases_; }                // page erases started
    uint64_t programs() const { return programs_; }            // double words started
    uint64_t dcache_resets() const { return dcache_resets_; }  // DCRST with DCEN off
    void reset_counters();

    // ---- fault injection ----
    // Erasing `page` leaves the word at byte `offset` of it unchanged.
    void fail_erase(uint32_t page, uint32_t offset);
    // After programming, the word at `addr` keeps the bits of `mask` at 1.
    void stick_bits(uint32_t addr, uint32_t mask);
    // The nth flash operation from now (1 = the next; erases and double words
    // alike) is cut short by power loss: half the page erased, or the double
    // word's first word programmed and the second only partly, then the run
    // ends with BootEnd::PowerLoss. Fires once.
    void lose_power_at_operation(uint32_t n);
    // BSY reads 1 for good: a poll for idle never ends, and CR writes and
    // flash stores do nothing (on the chip they would stall the bus).
    void stick_busy(bool on);
    void clear_faults();

private:
    void write_acr(uint32_t value);
    void write_keyr(uint32_t value);
    void write_cr(uint32_t value);
    void start_erase();
    // False when power was lost on the way (the run is ending).
    bool erase_contents(uint32_t page);
    uint32_t load(uint32_t addr) const;
    void store(uint32_t addr, uint32_t value);
    void program(uint32_t addr, uint32_t w0, uint32_t w1);
    bool error_pending() const;
    void fail(uint32_t flags);
    void succeed();
    bool power_fails_now();
    uint32_t stuck_mask(uint32_t addr) const;
    void power_loss(uint32_t addr, Time elapsed);
    void run_operation(Time duration);
    void record_flash_event(const char* name, uint32_t addr);

    Memory& array_;
    uint32_t acr_ = 0, sr_ = 0, cr_ = 0;
    int key_step_ = 0;
    bool locked_out_ = false;
    Time busy_until_ = 0;
    bool first_pending_ = false;
    uint32_t first_addr_ = 0, first_value_ = 0;

    Time erase_time_ = kEraseTypical, program_time_ = kProgramTypical;
    uint64_t unlocks_ = 0, erases_ = 0, programs_ = 0, dcache_resets_ = 0;

    std::map<uint32_t, uint32_t> erase_faults_;  // page -> byte offset kept
    std::map<uint32_t, uint32_t> stuck_bits_;    // word address -> mask
    uint32_t power_loss_countdown_ = 0;          // 0 = off
    bool stuck_busy_ = false;
};

// The host board's flash controller (sim::machine()).
FlashCtrl& flash_ctrl();

}  // namespace sim
