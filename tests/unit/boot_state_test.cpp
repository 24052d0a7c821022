// The reset-persistent boot state, driven by the firmware's own functions on
// the modelled chip: backup registers and the boot magic, the reset flags,
// the independent watchdog, and the hand-off record in SRAM.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "arch.h"
#include "board/stm32_util.h"
#include "board/watchdog.h"
#include "board_fixture.h"
#include "bootloader/can.h"
#include "iwdg.h"
#include "pwr.h"
#include "rcc.h"
#include "tamp.h"

namespace {

// RTCEN and the two-bit RTCSEL field that starts at bit 8 are both in RCC_BDCR, so the tests can
// build an expected register value by OR-ing these constants.
constexpr uint32_t kRtcen = 1u << 15;
constexpr uint32_t kRtcselLse = 1u << 8;
constexpr uint32_t kCsrIwdgrstf = 1u << 29;
// Bits 25 to 31, the whole group of reset flags in RCC_CSR; kCsrIwdgrstf, bit 29, is one of them.
constexpr uint32_t kCsrResetFlags = 0xFE000000;
constexpr uint32_t kAircr = 0xE000ED0C;
// The upper half, 0x05FA, is the key without which the core ignores a write to AIRCR; bit 2
// requests the reset.
constexpr uint32_t kAircrSysResetReq = 0x05FA0004;
constexpr uint32_t kStayResident = uint32_t(BootMagic::StayResident);
constexpr uint32_t kStartAtOnce = uint32_t(BootMagic::StartAtOnce);

// Each test seeds the modelled chip through the sim functions, calls firmware functions inside
// run(), then checks both how the run ended and what the model's registers or SRAM hold. Chip
// state and firmware statics carry over from one run() to the next within a test; reset_board()
// stands for a reset between them.
class BootStateTest : public BoardTest {
protected:
    // The board just after a reset of `cause`: models reset as by that
    // reset, firmware statics fresh, and the firmware stopped at its first
    // register access, so that a test then calls single functions.
    void reset_board(sim::ResetCause cause) {
        // The deadline is the present moment, so the boot has no time to spend and must end with
        // TimeLimit; another kind of end means it did not stop where the tests need it.
        sim::BootEnd end = m().boot(cause, m().now());
        ASSERT_EQ(end.kind, sim::BootEnd::TimeLimit);
    }
    uint8_t* record() { return m().host_ptr(kHandoffRecordAddress, kHandoffRecordSize); }
};

// ---------------------------------------------------------------- boot magic

TEST_F(BootStateTest, SetFastRebootWritesTheBackupDomainOnlyForAChange) {
    struct Row {
        uint32_t before, value;
        bool writes;
    };
    const Row rows[] = {
        {0, 0, false},  // every ordinary reset
        {0, kStayResident, true},
        {kStayResident, kStayResident, false},
        {kStartAtOnce, 0, true},  // main using up a request
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.before << " -> " << row.value);
        // Each row needs a locked backup domain at its start. The second row opens it, and the
        // third would then find it writable although its own call writes nothing.
        m().power_on_fresh();
        sim::tamp_set_backup(0, row.before);
        // Taken after the seeding above, so the difference checked below counts the firmware's
        // writes alone.
        const uint32_t writes = sim::tamp_backup_writes();
        const uint32_t bdcr = sim::rcc_peek(sim::rcc::BDCR);
        // Statics can be used in the lambda without a capture. They are initialised once, not per
        // row, hence the separate assignment.
        static uint32_t value, read_back;
        value = row.value;
        ASSERT_EQ(run([] {
                      set_fast_reboot(value);
                      read_back = check_fast_reboot();
                  }).kind,
                  sim::BootEnd::Returned);
        EXPECT_EQ(read_back, row.value);
        EXPECT_EQ(sim::tamp_backup(0), row.value);
        EXPECT_EQ(sim::tamp_backup_writes() - writes, row.writes ? 1u : 0u);
        EXPECT_EQ(sim::tamp_refused_writes(), 0u);
        // A call that changes nothing must not even unlock the domain: both the write access and
        // RTCEN stay as they were.
        EXPECT_EQ(sim::pwr_backup_writable(), row.writes);
        EXPECT_EQ(sim::rcc_peek(sim::rcc::BDCR), row.writes ? (bdcr | kRtcen) : bdcr);
    }
}

TEST_F(BootStateTest, OpeningTheBackupDomainKeepsTheRtcClockSelection) {
    // An application left an RTC clock selected but not enabled.
    sim::rcc_force_bdcr(kRtcselLse);
    static const uint32_t words[] = {0x11111111, 0x22222222, 0x33333333};
    // Three words from register 29 land in 29, 30 and 31.
    ASSERT_EQ(run([] { set_rtc_backup(29, words, 3); }).kind, sim::BootEnd::Returned);
    // The compare is exact: 0x100 before, 0x8100 after. On this chip a selected RTC clock can only
    // be changed by resetting the backup domain, which would also erase the registers being
    // written.
    EXPECT_EQ(sim::rcc_peek(sim::rcc::BDCR), kRtcselLse | kRtcen);
    EXPECT_EQ(sim::tamp_backup(29), words[0]);
    EXPECT_EQ(sim::tamp_backup(31), words[2]);
}

TEST_F(BootStateTest, BackupRegistersOutliveASoftwareResetButNotAPowerOn) {
    static const uint32_t words[] = {kStayResident, 0xdeadbeef};
    ASSERT_EQ(run([] {
                  set_rtc_backup(0, words, 2);
                  arch::reg_write(kAircr, kAircrSysResetReq);
              }).kind,
              sim::BootEnd::ResetRequested);

    static uint32_t after[2];
    reset_board(sim::ResetCause::Software);
    ASSERT_EQ(run([] { get_rtc_backup(0, after, 2); }).kind, sim::BootEnd::Returned);
    EXPECT_EQ(after[0], words[0]);
    EXPECT_EQ(after[1], words[1]);

    // The power-on comes second because it erases what the software reset had to keep. `after`
    // still holds the old words here, so the zeros below must come from the new read.
    reset_board(sim::ResetCause::Power);
    ASSERT_EQ(run([] { get_rtc_backup(0, after, 2); }).kind, sim::BootEnd::Returned);
    EXPECT_EQ(after[0], 0u);
    EXPECT_EQ(after[1], 0u);
}

// ---------------------------------------------------------------- reset flags

TEST_F(BootStateTest, TheLatchedWatchdogAnswerOutlivesClearingTheFlags) {
    struct Row {
        sim::ResetCause cause;
        bool watchdog;
    };
    for (const Row& row : {Row{sim::ResetCause::Power, false}, Row{sim::ResetCause::Software, false},
                           Row{sim::ResetCause::Watchdog, true}}) {
        SCOPED_TRACE(sim::cause_name(row.cause));
        // Also gives fresh firmware statics, so an answer latched in one row cannot reach the
        // next.
        reset_board(row.cause);
        static bool before, after;
        ASSERT_EQ(run([] {
                      stm32_watchdog_save_reason();  // as at the end of the platform start-up
                      before = stm32_was_watchdog_reset();
                      stm32_watchdog_clear_reason();
                      after = stm32_was_watchdog_reset();  // saves again, finds 0
                  }).kind,
                  sim::BootEnd::Returned);
        EXPECT_EQ(before, row.watchdog);
        // The Watchdog row is the telling one: the flags are gone by the second call, so true can
        // only come from the saved answer, which a later save that finds 0 must not overwrite.
        EXPECT_EQ(after, row.watchdog);
        EXPECT_EQ(sim::rcc_peek(sim::rcc::CSR) & kCsrResetFlags, 0u) << "the hardware flags are cleared";
    }
}

// ---------------------------------------------------------------- watchdog

TEST_F(BootStateTest, PatBeforeInitTouchesNoRegister) {
    // Both times are read inside the run, so only the pat lies between them.
    static sim::Time before, after;
    ASSERT_EQ(run([] {
                  before = sim::machine().now();
                  stm32_watchdog_pat();
                  after = sim::machine().now();
              }).kind,
              sim::BootEnd::Returned);
    EXPECT_EQ(after, before) << "every register access costs virtual time";
    EXPECT_FALSE(sim::iwdg_running());
}

TEST_F(BootStateTest, InitArmsA2048msWatchdogThatPatReloads) {
    ASSERT_EQ(run([] { stm32_watchdog_init(); }).kind, sim::BootEnd::Returned);
    ASSERT_TRUE(sim::iwdg_running());
    // Prescaler code 2 divides the 32 kHz LSI by 16, and a reload of 0xFFF gives 4096 counts: 4096
    // * 16 / 32000 = 2.048 s.
    EXPECT_EQ(sim::iwdg_prescaler(), 2u);
    EXPECT_EQ(sim::iwdg_reload(), 0xFFFu);
    EXPECT_NEAR(double(sim::iwdg_time_to_expiry()), double(sim::ms(2048)), double(sim::us(1)));

    ASSERT_EQ(run([] {
                  // Leaves about 48 ms on the counter. The step must stay below 2048 ms, or the
                  // run would end in a watchdog reset before the pat.
                  sim::machine().advance(sim::ms(2000));
                  stm32_watchdog_pat();
              }).kind,
              sim::BootEnd::Returned);
    EXPECT_EQ(sim::iwdg_reloads(), 1u);
    EXPECT_NEAR(double(sim::iwdg_time_to_expiry()), double(sim::ms(2048)), double(sim::us(1)));
}

TEST_F(BootStateTest, WatchdogExpiryGivesAWatchdogBootThatTheLoaderRecognises) {
    // Read before the init, so the 1 us tolerance below also covers the time the init itself
    // takes.
    const sim::Time start = m().now();
    sim::BootEnd end = run([] {
        stm32_watchdog_init();
        for (;;) arch::wfi();  // an application that never reloads it
    });
    ASSERT_EQ(end.kind, sim::BootEnd::WatchdogReset);
    EXPECT_NEAR(double(end.t - start), double(sim::ms(2048)), double(sim::us(1)));

    reset_board(sim::ResetCause::Watchdog);
    EXPECT_FALSE(sim::iwdg_running()) << "a reset stops the watchdog";
    EXPECT_NE(sim::rcc_peek(sim::rcc::CSR) & kCsrIwdgrstf, 0u);
    static bool watchdog;
    // Nothing has saved the reason since this reset; the query has to pick it up from the flag
    // itself.
    ASSERT_EQ(run([] { watchdog = stm32_was_watchdog_reset(); }).kind, sim::BootEnd::Returned);
    EXPECT_TRUE(watchdog);
}

// ---------------------------------------------------------------- hand-off record

// A record as an application leaves it, followed by a sentinel byte that
// is not part of it.
void write_record(uint8_t* at, const char* path) {
    // The non-zero filler also covers bytes 4 to 19, which no line below sets, so a later erase
    // shows there too. The path must be shorter than kHandoffPathSize: its length is not checked,
    // and its terminator comes from the zero fill. "fw/board.bin" takes bytes 22 to 33 and byte 34
    // stays 0.
    std::memset(at, 0xA5, kHandoffRecordSize + 1);
    const uint32_t magic = kHandoffMagic;
    std::memcpy(at, &magic, 4);
    at[20] = 10;  // file server
    at[21] = 0;   // obtain a node ID by allocation
    std::memset(at + 22, 0, kHandoffPathSize);
    std::memcpy(at + 22, path, std::strlen(path));
}

TEST_F(BootStateTest, AValidRecordIsTakenOnceAndErased) {
    write_record(record(), "fw/board.bin");
    static HandoffRecord copy;
    static bool read_ok, taken, taken_again;
    ASSERT_EQ(run([] {
                  // The read has to come first, since can_check_update() erases the record it
                  // takes. That the next call still succeeds shows that reading alone does not use
                  // the record up.
                  read_ok = handoff_record_read(copy);
                  taken = can_check_update();
                  taken_again = can_check_update();
              }).kind,
              sim::BootEnd::Returned);
    ASSERT_TRUE(read_ok);
    EXPECT_EQ(copy.file_server_node_id, 10);
    EXPECT_EQ(copy.own_node_id, 0);
    EXPECT_STREQ(copy.file_path, "fw/board.bin");
    EXPECT_TRUE(taken);
    EXPECT_FALSE(taken_again) << "a record is used once";
    const std::array<uint8_t, kHandoffRecordSize> zeros{};
    EXPECT_EQ(std::memcmp(record(), zeros.data(), kHandoffRecordSize), 0);
    EXPECT_EQ(record()[kHandoffRecordSize], 0xA5) << "only the 224 bytes of the record are erased";
}

TEST_F(BootStateTest, ARecordWithOneWrongMagicByteIsLeftAlone) {
    for (int byte = 0; byte < 4; ++byte) {
        SCOPED_TRACE(byte);
        // Written afresh each round, so that exactly one magic byte is wrong; otherwise the flips
        // of earlier rounds would add up and hide a byte that is not compared.
        write_record(record(), "fw/board.bin");
        record()[byte] ^= 0x01;
        // Copied after the flip: the record must stay as it was found, bad byte included, and not
        // be erased as a valid one is.
        std::array<uint8_t, kHandoffRecordSize> before;
        std::memcpy(before.data(), record(), kHandoffRecordSize);
        static HandoffRecord out;
        // The pattern differs from the 10 that a copied record would put into file_server_node_id.
        std::memset(&out, 0x5A, sizeof out);
        static bool read_ok, taken;
        ASSERT_EQ(run([] {
                      read_ok = handoff_record_read(out);
                      taken = can_check_update();
                  }).kind,
                  sim::BootEnd::Returned);
        EXPECT_FALSE(read_ok);
        EXPECT_FALSE(taken);
        EXPECT_EQ(std::memcmp(record(), before.data(), kHandoffRecordSize), 0);
        EXPECT_EQ(out.file_server_node_id, 0x5A) << "the destination is not written";
    }
}

}  // namespace
