// The application kit's requests to the loader, made by the kit's own code
// on the modelled chip in the state the loader's jump leaves it (APB clocks
// stopped), then read by the loader itself at the next reset, and compared
// with the contract as the tests state it on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/app.h"
#include "app_image.h"
#include "arch.h"
#include "board/board_config.h"
#include "board_fixture.h"
#include "loader_contract.h"
#include "pwr.h"
#include "stm32g4.h"
#include "tamp.h"
#include "tools/imagelib/imagelib.h"

namespace {

using sim::ms;

constexpr uint8_t kFill = 0xA5;

class AppKitTest : public BoardTest {
protected:
    uint8_t* record() { return m().host_ptr(loader_contract::kHandoffAddress, loader_contract::kHandoffBytes); }

    // Runs `fn` as application code: the clocks as the loader's jump
    // leaves them (every APB clock stopped), a valid image in flash.
    sim::BootEnd run_as_application(void (*fn)()) {
        testsupport::write_app_image(imagelib::fixture("valid-form-a", board_config::kBoardType).image);
        static void (*body)();
        body = fn;
        return run([] {
            arch::reg_write(stm32g4::RCC_APB1ENR1, 0);
            arch::reg_write(stm32g4::RCC_APB2ENR, 0);
            body();
        });
    }
};

TEST_F(AppKitTest, HandoffRecordHasTheContractsBytes) {
    struct Row {
        uint8_t own, server;
        std::string path;
    };
    const Row rows[] = {
        {42, 10, "fw/app.bin"},
        {0, 127, ""},                     // allocate a node ID; empty path
        {127, 1, std::string(200, 'p')},  // the longest path
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.size());
        std::memset(record(), kFill, loader_contract::kHandoffBytes);
        static const Row* current;
        static bool written;
        current = &row;
        ASSERT_EQ(run([] { written = app::write_handoff_record(current->own, current->server, current->path.c_str()); })
                      .kind,
                  sim::BootEnd::Returned);
        EXPECT_TRUE(written);
        const loader_contract::HandoffBytes expected = loader_contract::handoff_record(row.server, row.own, row.path);
        EXPECT_EQ(std::memcmp(record(), expected.data(), expected.size()), 0);
    }
}

TEST_F(AppKitTest, HandoffRecordRefusesWhatTheLoaderCannotTake) {
    struct Row {
        const char* what;
        uint8_t own;
        std::string path;
    };
    const Row rows[] = {
        {"path of 201 characters", 42, std::string(201, 'p')},
        {"node ID 128", 128, "fw/app.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::memset(record(), kFill, loader_contract::kHandoffBytes);
        static const Row* current;
        static bool written;
        current = &row;
        ASSERT_EQ(run([] { written = app::handoff_and_reset(current->own, 10, current->path.c_str()); }).kind,
                  sim::BootEnd::Returned)
            << "a refused record does not reset";
        EXPECT_FALSE(written);
        for (uint32_t i = 0; i < loader_contract::kHandoffBytes; ++i) ASSERT_EQ(record()[i], kFill) << "byte " << i;
    }
}

// Each request made after the loader stopped the clocks, then the loader's
// next boot: the magic arrives (PWR and the RTC interface were clocked for
// the write) and the loader acts on it.
TEST_F(AppKitTest, BootMagicRequestReachesTheLoaderAfterItsJump) {
    struct Row {
        const char* what;
        void (*request)();
        uint32_t magic;                  // in backup register 0 at the reset
        sim::BootEnd::Kind next_boot;    // within 1 s of the loader's start
    };
    const Row rows[] = {
        {"stay resident", [] { app::stay_resident_and_reset(); }, loader_contract::kStayResident,
         sim::BootEnd::TimeLimit},
        {"start at once",
         [] {
             app::set_boot_magic(BootMagic::StartAtOnce);
             app::reset();
         },
         loader_contract::kStartAtOnce, sim::BootEnd::AppStarted},
        {"CAN node 5",
         [] {
             app::set_boot_magic_word(uint32_t(BootMagic::CanNodeBase) + 5);
             app::reset();
         },
         loader_contract::kCanNodeBase + 5, sim::BootEnd::TimeLimit},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m().power_on_fresh();
        const uint32_t unclocked = sim::pwr_unclocked_accesses();
        ASSERT_EQ(run_as_application(row.request).kind, sim::BootEnd::ResetRequested);
        EXPECT_EQ(sim::tamp_backup(int(loader_contract::kBootMagicRegister)), row.magic);
        EXPECT_EQ(sim::tamp_refused_writes(), 0u);
        EXPECT_EQ(sim::pwr_unclocked_accesses(), unclocked) << "PWR was written without its clock";

        const sim::BootEnd next = m().boot(sim::ResetCause::Software, m().now() + ms(1000));
        EXPECT_EQ(next.kind, row.next_boot) << sim::end_name(next.kind);
        EXPECT_EQ(sim::tamp_backup(int(loader_contract::kBootMagicRegister)), 0u) << "the loader used it up";
    }
}

// The hand-off: the loader stays resident (with no time-out, so well past
// its 2.5 s window) and takes and erases the record.
TEST_F(AppKitTest, HandoffAndResetLeavesARecordTheLoaderTakes) {
    ASSERT_EQ(run_as_application([] { app::handoff_and_reset(42, 10, "fw/app.bin"); }).kind,
              sim::BootEnd::ResetRequested);
    const loader_contract::HandoffBytes expected = loader_contract::handoff_record(10, 42, "fw/app.bin");
    ASSERT_EQ(std::memcmp(record(), expected.data(), expected.size()), 0);

    const sim::BootEnd next = m().boot(sim::ResetCause::Software, m().now() + ms(4000));
    EXPECT_EQ(next.kind, sim::BootEnd::TimeLimit) << sim::end_name(next.kind);
    const loader_contract::HandoffBytes zeros{};
    EXPECT_EQ(std::memcmp(record(), zeros.data(), zeros.size()), 0) << "the loader took the record";
}

}  // namespace
