// The flash driver (board/flash) on the modelled flash controller: geometry,
// erase with its read-back, programming with its skip of matching double
// words and its diagnostics, the lock and cache discipline, and the
// controller's own rules and timing as the driver meets them.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "arch.h"
#include "board/flash.h"
#include "board_fixture.h"
#include "flash_ctrl.h"

namespace {

// Runs the firmware's flash driver calls against a simulated flash controller and compares the
// return value, the memory contents, the recorded failure details and the simulated time with what
// is expected. The fixture prepares memory behind the controller's back, then its write and erase
// helpers execute the driver inside run(), which reports how the execution ended. Evidence comes
// from the controller's counters and from the machine's timeline of flash events. Faults, counters
// and timeline are shared simulator state, so a test's checks depend on what ran before them in
// the same test. Later tests bypass the driver and use raw register and memory writes to pin down
// the controller's own behaviour.
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashEnd = 0x08040000;
constexpr uint32_t kPageSize = 2048;
// Page 18: 18 * 2048 = 0x9000 above the flash base.
constexpr uint32_t kBase = 0x08009000;  // first page of the application area
constexpr uint32_t kErased = 0xFFFFFFFF;

constexpr uint32_t FLASH_KEYR = 0x40022008;
constexpr uint32_t FLASH_SR = 0x40022010;
constexpr uint32_t FLASH_CR = 0x40022014;
constexpr uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
constexpr uint32_t SR_PROGERR = 1u << 3, SR_PGAERR = 1u << 5, SR_PGSERR = 1u << 7;
// Mask over the error bits compared in the tests. It covers bits 3, 5 and 7 named above, and
// leaves out bit 0, so a non-error bit there cannot upset a comparison with zero.
constexpr uint32_t SR_ERRORS = 0x3FA;
constexpr uint32_t CR_PG = 1u << 0;
constexpr uint32_t kAcrReset = 0x00040601;

uint32_t page_addr(uint32_t page) { return kFlashBase + page * kPageSize; }

class FlashDriverTest : public BoardTest {
protected:
    // The controller is reached through a global accessor, so faults and counts are cleared here.
    // The exact totals the tests expect, such as one unlock, count only what the test itself does.
    void SetUp() override {
        BoardTest::SetUp();
        flash().clear_faults();
        flash().reset_counters();
    }
    void TearDown() override { flash().clear_faults(); }

    static sim::FlashCtrl& flash() { return sim::flash_ctrl(); }

    // Flash contents as an earlier program left them, without the controller.
    void preload(uint32_t addr, std::initializer_list<uint32_t> words) {
        // Copying straight into the backing memory costs no simulated time, adds no timeline event
        // and follows no programming rule, so it can also overwrite words that are not erased. The
        // words go to consecutive addresses.
        for (uint32_t w : words) {
            std::memcpy(m().host_ptr(addr, 4), &w, 4);
            addr += 4;
        }
    }
    void fill_page(uint32_t page, uint32_t value) {
        for (uint32_t a = page_addr(page); a < page_addr(page) + kPageSize; a += 4) preload(a, {value});
    }
    uint32_t word(uint32_t addr) {
        uint32_t v;
        std::memcpy(&v, m().host_ptr(addr, 4), 4);
        return v;
    }
    // count is in bytes, not words: six words are passed as 24. If the run ends before the driver
    // returns, ok keeps its false and the kind check fails as well, so an aborted call cannot pass
    // for a success.
    bool write(uint32_t addr, const uint32_t* buf, uint32_t count) {
        bool ok = false;
        EXPECT_EQ(run([&] { ok = stm32_flash_write(addr, buf, count); }).kind, sim::BootEnd::Returned);
        return ok;
    }
    bool erase(uint32_t page) {
        bool ok = false;
        EXPECT_EQ(run([&] { ok = stm32_flash_erasepage(page); }).kind, sim::BootEnd::Returned);
        return ok;
    }
    // Collects the addresses in event order from the whole timeline, so a test that writes twice
    // sees the programming of both calls in one list.
    std::vector<std::string> program_addresses() {
        std::vector<std::string> out;
        for (const auto& e : m().timeline) {
            if (e.name == "flash_program") out.push_back(e.get("addr"));
        }
        return out;
    }
    // Every completed lock leaves the controller locked with the cache on.
    void expect_locked_and_cached() {
        EXPECT_TRUE(flash().locked());
        EXPECT_TRUE(flash().dcache_enabled());
    }
};

// ---------------------------------------------------------------- geometry

TEST_F(FlashDriverTest, GeometryIsOneBankOf128PagesOf2K) {
    EXPECT_EQ(stm32_flash_getnumpages(), 128u);
    for (uint32_t page : {0u, 127u, 128u, 5000u}) EXPECT_EQ(stm32_flash_getpagesize(page), kPageSize) << page;
    const struct {
        uint32_t page, addr;
    } rows[] = {{0, 0x08000000}, {18, 0x08009000}, {127, 0x0803F800}, {128, 0}, {0xFFFFFFFF, 0}};
    for (const auto& r : rows) EXPECT_EQ(stm32_flash_getpageaddr(r.page), r.addr) << r.page;
}

TEST_F(FlashDriverTest, PagePast127IsNeitherErasedNorBlankAndTouchesNoRegister) {
    const sim::Time t0 = m().now();
    // Both start as true, so the false expected below has to come from the driver.
    bool erased = true, blank = true;
    run([&] {
        erased = stm32_flash_erasepage(128);
        blank = stm32_flash_ispageerased(128);
    });
    EXPECT_FALSE(erased);
    EXPECT_FALSE(blank);
    EXPECT_EQ(m().now(), t0);  // every register access would cost time
    EXPECT_EQ(flash().erases(), 0u);
}

TEST_F(FlashDriverTest, BlankTestFindsOneProgrammedWordAnywhereInThePage) {
    EXPECT_TRUE(stm32_flash_ispageerased(40));
    // One cleared bit in the last word of the page: a scan that stops a word early, or samples
    // only the start, would miss it.
    preload(page_addr(40) + kPageSize - 4, {0xFFFFFFFE});
    EXPECT_FALSE(stm32_flash_ispageerased(40));
    EXPECT_TRUE(stm32_flash_ispageerased(41));
}

// ---------------------------------------------------------------- erase

TEST_F(FlashDriverTest, EraseBlanksThePageAndLocksWithTheCacheReset) {
    fill_page(20, 0x12345678);
    fill_page(21, 0x12345678);
    const sim::Time t0 = m().now();
    EXPECT_TRUE(erase(20));
    EXPECT_TRUE(stm32_flash_ispageerased(20));
    EXPECT_EQ(word(page_addr(21)), 0x12345678u);  // the neighbour is left alone
    EXPECT_GE(m().now() - t0, sim::FlashCtrl::kEraseTypical);
    // The narrow window leaves 10 us above the erase itself for unlocking, polling, reading back
    // and locking.
    EXPECT_LT(m().now() - t0, sim::FlashCtrl::kEraseTypical + sim::us(10));
    EXPECT_EQ(flash().unlocks(), 1u);
    EXPECT_EQ(flash().dcache_resets(), 1u);
    expect_locked_and_cached();
    // Exactly one event also shows that fill_page left no trace in the timeline. Page 20 starts at
    // 20 * 0x800 = 0xA000, hence the address below.
    ASSERT_EQ(m().timeline.size(), 1u);
    EXPECT_EQ(m().timeline[0].name, "flash_erase");
    EXPECT_EQ(m().timeline[0].get("addr"), "0x0800a000");
    EXPECT_EQ(m().timeline[0].get("page"), "20");
}

TEST_F(FlashDriverTest, EraseThatDoesNotReadBackBlankFailsThoughTheControllerReportsNothing) {
    fill_page(30, 0);
    // The fault leaves the word at 0x7FC, the last of the 2048-byte page, as it was while the rest
    // is erased. With no error flag set, only a read-back reaching the end of the page can notice.
    flash().fail_erase(30, 0x7FC);
    EXPECT_FALSE(erase(30));
    EXPECT_EQ(word(page_addr(30) + 0x7FC), 0u);
    EXPECT_EQ(word(page_addr(30)), kErased);
    EXPECT_EQ(flash().sr() & SR_ERRORS, 0u);
    expect_locked_and_cached();
}

// ---------------------------------------------------------------- write

TEST_F(FlashDriverTest, RefusedRangesRecordTheirCodeAndProgramNothing) {
    const uint32_t data[4] = {1, 2, 3, 4};
    const struct {
        // The count is in bytes. 12 is a multiple of 4 but not of 8, so it is refused as
        // misaligned. For 0xFFFFFFF8 a 32-bit sum with 16 gives 8, which would look like an end
        // below kFlashEnd.
        uint32_t addr, count, line;
    } rows[] = {
        {kBase + 4, 8, kFlashFailMisaligned},   {kBase, 12, kFlashFailMisaligned},
        {kBase + 4, 0, kFlashFailMisaligned},  // alignment is tested before the count
        {kFlashEnd - 8, 16, kFlashFailPastEnd}, {kFlashEnd, 8, kFlashFailPastEnd},
        {0xFFFFFFF8, 16, kFlashFailPastEnd},  // must not wrap past 2^32
    };
    for (const auto& r : rows) {
        // Cleared for each row, so a code left by the row before cannot satisfy the check.
        _flash_fail_line = 0;
        EXPECT_FALSE(write(r.addr, data, r.count)) << std::hex << r.addr << " " << r.count;
        EXPECT_EQ(_flash_fail_line, r.line) << std::hex << r.addr << " " << r.count;
    }
    EXPECT_EQ(flash().unlocks(), 0u);
    EXPECT_EQ(flash().programs(), 0u);
    expect_locked_and_cached();
}

TEST_F(FlashDriverTest, RangeEndingExactlyAtTheEndOfFlashIsProgrammed) {
    const uint32_t data[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    // The range ends at 0x08040000, equal to kFlashEnd, which is still allowed; one double word
    // more would be refused.
    EXPECT_TRUE(write(kFlashEnd - 16, data, 16));
    EXPECT_EQ(word(kFlashEnd - 16), 0x11111111u);
    EXPECT_EQ(word(kFlashEnd - 4), 0x44444444u);
    EXPECT_EQ(_flash_fail_line, 0u);
    expect_locked_and_cached();
}

TEST_F(FlashDriverTest, DataAlreadyInFlashOrNoDataIsDoneWithoutUnlocking) {
    preload(kBase, {0xA, 0xB, 0xC, 0xD});
    const uint32_t same[4] = {0xA, 0xB, 0xC, 0xD};
    EXPECT_TRUE(write(kBase, same, 16));
    EXPECT_TRUE(write(kBase + 16, same, 0));
    // Unlocking is put off until something differs, so matching data and an empty range both
    // succeed with the controller untouched.
    EXPECT_EQ(flash().unlocks(), 0u);
    EXPECT_TRUE(program_addresses().empty());
    expect_locked_and_cached();
}

TEST_F(FlashDriverTest, ProgrammingStartsAtTheFirstDifferenceAndThenProgramsEverything) {
    preload(kBase, {0x1, 0x2});
    // Double word 1 differs only in its second word; 2 already holds its data
    // (erased) but comes after programming has started.
    const uint32_t data[6] = {0x1, 0x2, kErased, 0x5A5A5A5A, kErased, kErased};
    EXPECT_TRUE(write(kBase, data, 24));
    // 24 bytes are three double words. The one at +0 matches and is skipped, +8 is the first
    // difference, and +16 is programmed although it matches, because the skip ends once
    // programming starts.
    EXPECT_EQ(program_addresses(), (std::vector<std::string>{"0x08009008", "0x08009010"}));
    EXPECT_EQ(word(kBase + 12), 0x5A5A5A5Au);
    EXPECT_EQ(flash().unlocks(), 1u);
    expect_locked_and_cached();
}

TEST_F(FlashDriverTest, ReadBackMismatchRecordsTheDoubleWordAndARetrySkipsWhatIsDone) {
    // The word at +12 is 0x20, with bit 0 clear, so that the stuck bit makes a visible difference.
    const uint32_t data[6] = {0x10, 0x11, 0x20, 0x20, 0x30, 0x31};
    flash().stick_bits(kBase + 12, 0x1);  // bit 0 of the word at +12 stays 1
    EXPECT_FALSE(write(kBase, data, 24));
    EXPECT_EQ(_flash_fail_line, kFlashFailReadBack);
    EXPECT_EQ(_flash_fail_addr, kBase + 8);
    // 24 bytes minus the 8 finished ones leaves 16, in step with an address of kBase + 8 and a
    // buffer pointer two words into data.
    EXPECT_EQ(_flash_fail_count, 16u);  // includes the failing double word
    EXPECT_EQ(_flash_fail_buf, static_cast<const void*>(&data[2])) << "the whole pointer, not its low 32 bits";
    EXPECT_EQ(word(kBase), 0x10u);  // done before the failure: stays
    // 0x20 with bit 0 held at 1 reads 0x21.
    EXPECT_EQ(word(kBase + 12), 0x21u);
    EXPECT_EQ(word(kBase + 16), kErased);  // never reached
    EXPECT_EQ(flash().sr() & SR_ERRORS, 0u);
    expect_locked_and_cached();

    // The retry skips double word 0 and fails again at 1, which is no
    // longer erased; nothing is programmed and the flags are cleared again.
    _flash_fail_addr = 0;
    EXPECT_FALSE(write(kBase, data, 24));
    EXPECT_EQ(_flash_fail_addr, kBase + 8);
    // Both entries date from the first call; the retry's refused attempt at +8 adds no event.
    EXPECT_EQ(program_addresses(), (std::vector<std::string>{"0x08009000", "0x08009008"}));
    EXPECT_EQ(flash().sr() & SR_ERRORS, 0u);
    expect_locked_and_cached();
}

// ---------------------------------------------------------------- keep unlocked

TEST_F(FlashDriverTest, KeepUnlockedSpanIsNotCountedAndItsOperationsSkipTheirOwnLocking) {
    const uint32_t data[2] = {0x77, 0x88};
    run([&] {
        // Opened twice but closed by a single call further down: the span is a plain on/off state,
        // not a nesting depth.
        stm32_flash_keep_unlocked(true);
        stm32_flash_keep_unlocked(true);
    });
    EXPECT_FALSE(flash().locked());
    EXPECT_FALSE(flash().dcache_enabled());
    EXPECT_TRUE(erase(50));
    EXPECT_TRUE(write(page_addr(50), data, 8));
    EXPECT_FALSE(flash().locked());
    EXPECT_FALSE(flash().dcache_enabled());
    EXPECT_EQ(flash().unlocks(), 1u);
    // The cache stays off for the whole span, so its reset is left to the end, where one reset
    // serves both the erase and the write.
    EXPECT_EQ(flash().dcache_resets(), 0u);

    run([] { stm32_flash_keep_unlocked(false); });
    expect_locked_and_cached();
    EXPECT_EQ(flash().dcache_resets(), 1u);

    const sim::Time t0 = m().now();
    run([] { stm32_flash_keep_unlocked(false); });  // already ended: no access
    // Unchanged time proves that no register was accessed, since an access would advance the
    // clock.
    EXPECT_EQ(m().now(), t0);
    EXPECT_TRUE(erase(51));  // and the next erase unlocks for itself again
    EXPECT_EQ(flash().unlocks(), 2u);
    expect_locked_and_cached();
}

// ---------------------------------------------------------------- the controller

// An interrupt line that a model raises while the CPU is stalled.
class LineRaiser : public sim::EventSource {
public:
    LineRaiser(int irq, sim::Time at) : irq_(irq), at_(at) {}
    sim::Time next_event() const override { return at_; }
    void on_time(sim::Time) override {
        sim::machine().set_irq_level(irq_, true);
        busy_seen = sim::flash_ctrl().busy();
        at_ = sim::kNever;
    }
    bool busy_seen = false;

private:
    int irq_;
    sim::Time at_;
};

constexpr int kTestIrq = 10;
sim::Time g_handler_time = 0;
int g_handler_runs = 0;
// The vector table holds plain function pointers, which cannot capture anything, so the handler
// reports through globals. It lowers the line itself, because a level that stays high would make
// the interrupt pending again and the handler would run more than once.
void test_irq_handler() {
    g_handler_time = sim::machine().now();
    ++g_handler_runs;
    sim::machine().set_irq_level(kTestIrq, false);
}

TEST_F(FlashDriverTest, OperationsStallTheCpuAndHoldInterruptsUntilTheyEnd) {
    static void (*table[16 + kTestIrq + 1])() = {};
    table[16 + kTestIrq] = test_irq_handler;
    m().set_vector_table(table, 16 + kTestIrq + 1);
    m().nvic.enabled[kTestIrq] = true;
    g_handler_runs = 0;

    fill_page(60, 0);
    const sim::Time t0 = m().now();
    // The line rises 1 ms into the erase, well before it can end.
    LineRaiser raiser(kTestIrq, t0 + sim::ms(1));
    m().add_source(&raiser);
    sim::Time erase_end = 0;
    run([&] {
        stm32_flash_erasepage(60);
        erase_end = m().now();
    });
    // The source is a local object and the machine was given its address, so it is taken out
    // before the ASSERT below can leave the test.
    m().remove_source(&raiser);
    EXPECT_TRUE(raiser.busy_seen);
    ASSERT_EQ(g_handler_runs, 1);
    // Raised at t0 + 1 ms, yet handled no earlier than the end of the erase, and still before the
    // driver call returned.
    EXPECT_GE(g_handler_time, t0 + sim::FlashCtrl::kEraseTypical);
    EXPECT_LE(g_handler_time, erase_end);

    // Programming stalls for its own time; the slowest timing applies to both.
    const uint32_t data[2] = {1, 2};
    sim::Time t1 = m().now();
    EXPECT_TRUE(write(kBase, data, 8));
    EXPECT_GE(m().now() - t1, sim::FlashCtrl::kProgramTypical);
    EXPECT_LT(m().now() - t1, sim::FlashCtrl::kProgramTypical + sim::us(5));

    flash().set_timing(sim::FlashCtrl::Timing::Max);
    t1 = m().now();
    EXPECT_TRUE(erase(61));
    EXPECT_GE(m().now() - t1, sim::FlashCtrl::kEraseMax);
    t1 = m().now();
    // A new double word is needed here: kBase already holds these values, so writing them there
    // again would be skipped and take no programming time.
    EXPECT_TRUE(write(kBase + 8, data, 8));
    EXPECT_GE(m().now() - t1, sim::FlashCtrl::kProgramMax);
}

TEST_F(FlashDriverTest, WrongKeyLocksTheControllerUntilReset) {
    fill_page(70, 0);
    run([] {
        // This first key is already wrong and causes the lock-out; the correct pair that follows
        // can no longer unlock.
        arch::reg_write(FLASH_KEYR, kKey2);  // keys in the wrong order
        arch::reg_write(FLASH_KEYR, kKey1);
        arch::reg_write(FLASH_KEYR, kKey2);
    });
    EXPECT_TRUE(flash().locked_out());
    EXPECT_FALSE(erase(70));  // its unlock does nothing, so neither does PER/STRT
    EXPECT_EQ(word(page_addr(70)), 0u);
    EXPECT_TRUE(flash().locked());

    // A system reset lifts the lock-out, but the controller still comes up locked and the driver
    // has to unlock it with the keys.
    m().reset_models(sim::ResetKind::System);
    EXPECT_EQ(flash().acr(), kAcrReset);
    EXPECT_TRUE(flash().locked());
    EXPECT_TRUE(erase(70));
}

// The controller's programming rules, met through raw CPU stores.
TEST_F(FlashDriverTest, ProgrammingRulesOfTheController) {
    enum class Seq { NotErased, ZerosOverProgrammed, MisalignedFirst, SecondElsewhere, NoPg, Locked };
    const struct {
        const char* name;
        Seq seq;
        uint32_t flags;
        uint32_t w0_after, w1_after;
    } rows[] = {
        {"double word not erased", Seq::NotErased, SR_PROGERR, 0x11, 0x22},
        {"all zeros over programmed data", Seq::ZerosOverProgrammed, 0, 0, 0},
        {"first store not 8-aligned", Seq::MisalignedFirst, SR_PGAERR, kErased, kErased},
        {"second store to another double word", Seq::SecondElsewhere, SR_PGAERR, kErased, kErased},
        {"store without PG", Seq::NoPg, SR_PGSERR, kErased, kErased},
        {"store while locked", Seq::Locked, SR_PGSERR, kErased, kErased},
    };
    for (const auto& r : rows) {
        // Without a fresh start, flags, lock state and contents from one row would spoil the next,
        // as an error flag that stays set blocks later operations.
        m().power_on_fresh();
        const bool programmed = r.seq == Seq::NotErased || r.seq == Seq::ZerosOverProgrammed;
        if (programmed) preload(kBase, {0x11, 0x22});
        uint32_t sr = 0;
        run([&] {
            if (r.seq != Seq::Locked) {
                arch::reg_write(FLASH_KEYR, kKey1);
                arch::reg_write(FLASH_KEYR, kKey2);
            }
            // In the Locked row this write does not take effect, so PG stays clear and the store
            // ends with the same flag as the NoPg row.
            arch::reg_write(FLASH_CR, r.seq == Seq::NoPg ? 0 : CR_PG);
            switch (r.seq) {
                case Seq::NotErased:
                    arch::mem_write32(kBase, 0x33);
                    arch::mem_write32(kBase + 4, 0x44);
                    break;
                case Seq::ZerosOverProgrammed:
                    arch::mem_write32(kBase, 0);
                    arch::mem_write32(kBase + 4, 0);
                    break;
                case Seq::MisalignedFirst:
                    arch::mem_write32(kBase + 4, 0x33);
                    break;
                case Seq::SecondElsewhere:
                    arch::mem_write32(kBase, 0x33);
                    // kBase + 12 belongs to the double word at kBase + 8. The mismatch discards
                    // the first store too, so kBase stays erased.
                    arch::mem_write32(kBase + 12, 0x44);
                    break;
                case Seq::NoPg:
                case Seq::Locked:
                    arch::mem_write32(kBase, 0x33);
                    break;
            }
            sr = arch::reg_read(FLASH_SR);
        });
        EXPECT_EQ(sr & SR_ERRORS, r.flags) << r.name;
        EXPECT_EQ(word(kBase), r.w0_after) << r.name;
        EXPECT_EQ(word(kBase + 4), r.w1_after) << r.name;
        EXPECT_EQ(word(kBase + 8), kErased) << r.name;
    }
}

TEST_F(FlashDriverTest, EarlierErrorFlagBlocksTheNextOperationUntilCleared) {
    fill_page(80, 0);
    uint32_t sr = 0;
    run([&] {
        arch::reg_write(FLASH_KEYR, kKey1);
        arch::reg_write(FLASH_KEYR, kKey2);
        arch::mem_write32(kBase, 1);  // PG not set: PGSERR
        arch::reg_write(FLASH_CR, 2 | (80u << 3));
        // Same page and mode as the line before, 2 | 80 << 3 = 0x282, now with the start bit 16.
        // The pending PGSERR keeps the erase from starting, so page 80 holds its zeros and the
        // count stays 0.
        arch::reg_write(FLASH_CR, 2 | (80u << 3) | (1u << 16));
        sr = arch::reg_read(FLASH_SR);
    });
    EXPECT_EQ(sr & SR_ERRORS, SR_PGSERR);
    EXPECT_EQ(word(page_addr(80)), 0u);
    EXPECT_EQ(flash().erases(), 0u);
    // The driver's own erase clears PGSERR first, so it goes through.
    EXPECT_TRUE(erase(80));
}

TEST_F(FlashDriverTest, PowerLossCutsTheNthOperationShort) {
    const uint32_t data[6] = {0x10, 0x11, 0x20, 0x21, 0x30, 0x31};
    // The operation that loses power is the second double word, at kBase + 8. The first is
    // complete, the second has its low word and part of its high word, and the third is never
    // reached.
    flash().lose_power_at_operation(2);
    EXPECT_EQ(run([&] { stm32_flash_write(kBase, data, 24); }).kind, sim::BootEnd::PowerLoss);
    EXPECT_EQ(word(kBase), 0x10u);
    EXPECT_EQ(word(kBase + 8), 0x20u);
    EXPECT_NE(word(kBase + 12), 0x21u);  // only partly programmed
    EXPECT_EQ(word(kBase + 16), kErased);
    EXPECT_EQ(m().timeline.back().name, "flash_power_loss");
    EXPECT_EQ(m().timeline.back().get("addr"), "0x08009008");

    // After the power comes back the controller is locked again, the fault
    // has fired, and the torn double word cannot be programmed over.
    m().reset_models(sim::ResetKind::PowerOn);
    // Firmware variables are renewed along with the models, as a real boot would do, so the driver
    // cannot remember an unlocked state from before the cut.
    m().fresh_firmware_statics();
    expect_locked_and_cached();
    EXPECT_FALSE(write(kBase, data, 24));
    EXPECT_EQ(_flash_fail_line, kFlashFailReadBack);
    // The retry finds +0 matching and skips it; +8 differs and is no longer erased, so it cannot
    // be completed without erasing the page.
    EXPECT_EQ(_flash_fail_addr, kBase + 8);

    fill_page(90, 0);
    flash().lose_power_at_operation(1);
    EXPECT_EQ(run([] { stm32_flash_erasepage(90); }).kind, sim::BootEnd::PowerLoss);
    // The interrupted erase has cleared the start of the page but not its end, so a blank first
    // word does not prove a blank page.
    EXPECT_EQ(word(page_addr(90)), kErased);
    EXPECT_EQ(word(page_addr(90) + kPageSize - 4), 0u);
}

TEST_F(FlashDriverTest, ControllerStuckBusyHoldsTheDriverInItsPoll) {
    fill_page(100, 0);
    flash().stick_busy(true);
    const sim::Time t0 = m().now();
    // The 5 ms limit is what ends this run, because the driver's wait for the busy flag has no
    // timeout of its own within that time. No unlock is counted, which shows that it waits before
    // it touches the keys.
    EXPECT_EQ(run([] { stm32_flash_erasepage(100); }, sim::ms(5)).kind, sim::BootEnd::TimeLimit);
    EXPECT_EQ(m().now(), t0 + sim::ms(5));
    EXPECT_EQ(flash().unlocks(), 0u);
    EXPECT_EQ(word(page_addr(100)), 0u);
}

}  // namespace
