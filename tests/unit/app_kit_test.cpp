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
#include "uavcan_test_peer.h"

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
        uint8_t server;
        std::string path;
    };
    const Row rows[] = {
        {"path of 201 characters", 42, 10, std::string(201, 'p')},
        {"node ID 128", 128, 10, "fw/app.bin"},
        {"server 0", 42, 0, "fw/app.bin"},
        {"server 128", 42, 128, "fw/app.bin"},
        {"server is the node itself", 42, 42, "fw/app.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::memset(record(), kFill, loader_contract::kHandoffBytes);
        static const Row* current;
        static bool written;
        current = &row;
        ASSERT_EQ(run([] { written = app::handoff_and_reset(current->own, current->server, current->path.c_str()); }).kind,
                  sim::BootEnd::Returned)
            << "a refused record does not reset";
        EXPECT_FALSE(written);
        for (uint32_t i = 0; i < loader_contract::kHandoffBytes; ++i) ASSERT_EQ(record()[i], kFill) << "byte " << i;
    }
}

// Each request made after the loader stopped the clocks, then a software
// reset and the loader's next boot: the magic arrives (PWR and the RTC
// interface were clocked for the write) and the loader acts on it.
TEST_F(AppKitTest, BootMagicRequestReachesTheLoaderAfterItsJump) {
    enum class Next { AtOnce, AfterWindow, Stays };  // within 3 s of the reset
    struct Row {
        const char* what;
        void (*request)();
        uint32_t magic;  // in backup register 0 at the reset
        Next next;
    };
    const Row rows[] = {
        {"none", [] { app::reset(); }, 0, Next::AfterWindow},
        {"stay resident", [] { app::stay_resident_and_reset(); }, loader_contract::kStayResident, Next::Stays},
        {"start at once",
         [] {
             app::set_boot_magic(BootMagic::StartAtOnce);
             app::reset();
         },
         loader_contract::kStartAtOnce, Next::AtOnce},
        {"CAN node 5",  // a 10 s window
         [] {
             app::set_boot_magic_word(uint32_t(BootMagic::CanNodeBase) + 5);
             app::reset();
         },
         loader_contract::kCanNodeBase + 5, Next::Stays},
        {"boot after watchdog, without one",
         [] {
             app::set_boot_magic(BootMagic::BootAfterWatchdog);
             app::reset();
         },
         loader_contract::kBootAfterWatchdog, Next::AfterWindow},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m().power_on_fresh();
        const uint32_t unclocked = sim::pwr_unclocked_accesses();
        ASSERT_EQ(run_as_application(row.request).kind, sim::BootEnd::ResetRequested);
        EXPECT_EQ(sim::tamp_backup(int(loader_contract::kBootMagicRegister)), row.magic);
        EXPECT_EQ(sim::tamp_refused_writes(), 0u);
        EXPECT_EQ(sim::pwr_unclocked_accesses(), unclocked) << "PWR was written without its clock";

        const sim::Time reset_at = m().now();
        const sim::BootEnd next = m().boot(sim::ResetCause::Software, reset_at + ms(3000));
        EXPECT_EQ(next.kind, row.next == Next::Stays ? sim::BootEnd::TimeLimit : sim::BootEnd::AppStarted)
            << sim::end_name(next.kind);
        if (row.next == Next::AtOnce) {
            EXPECT_LT(next.t - reset_at, ms(100));
        }
        if (row.next == Next::AfterWindow) {
            EXPECT_GE(next.t - reset_at, ms(2500));
        }
        EXPECT_EQ(sim::tamp_backup(int(loader_contract::kBootMagicRegister)), 0u) << "the loader used it up";
    }
}

// The hand-off: the loader stays resident, takes and erases the record,
// and asks the file server for the file under the node ID the application
// named, without an allocation.
TEST_F(AppKitTest, HandoffAndResetLeavesARecordTheLoaderTakes) {
    constexpr uint8_t kOwnId = 42, kServerId = 10;
    constexpr uint16_t kFileRead = 48, kNodeStatus = 341;
    constexpr size_t kReadPathAt = 5;  // after the 40-bit offset
    constexpr uint8_t kModeSoftwareUpdate = 3;
    ASSERT_EQ(run_as_application([] { app::handoff_and_reset(kOwnId, kServerId, "fw/app.bin"); }).kind,
              sim::BootEnd::ResetRequested);
    const loader_contract::HandoffBytes expected = loader_contract::handoff_record(kServerId, kOwnId, "fw/app.bin");
    ASSERT_EQ(std::memcmp(record(), expected.data(), expected.size()), 0);

    testsupport::UavcanTestPeer server("file server", kServerId, m());
    const sim::BootEnd next = m().boot(sim::ResetCause::Software, m().now() + ms(4000));
    EXPECT_EQ(next.kind, sim::BootEnd::TimeLimit) << sim::end_name(next.kind);
    const loader_contract::HandoffBytes zeros{};
    EXPECT_EQ(std::memcmp(record(), zeros.data(), zeros.size()), 0) << "the loader took the record";

    const std::vector<testsupport::PeerTransfer> reads = server.of(kFileRead, CanardTransferTypeRequest);
    ASSERT_FALSE(reads.empty()) << "the loader asks for the file";
    EXPECT_EQ(reads[0].source, kOwnId);
    EXPECT_EQ(std::string(reads[0].payload.begin() + kReadPathAt, reads[0].payload.end()), "fw/app.bin");
    const std::vector<testsupport::PeerTransfer> statuses = server.of(kNodeStatus, CanardTransferTypeBroadcast);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0].source, kOwnId);
    EXPECT_EQ(statuses[0].payload[4] >> 3 & 7, kModeSoftwareUpdate);
    EXPECT_TRUE(server.of(1, CanardTransferTypeBroadcast).empty()) << "no allocation";
}

}  // namespace
