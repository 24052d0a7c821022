// The boot decision over whole boots, observed from outside the firmware:
// whether and when the application starts, how the LED blinks while the
// loader stays, and what is left of the boot magic, the reset flags and the
// hand-off record afterwards.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "loader_contract.h"
#include "rcc.h"
#include "runner_fixture.h"
#include "tools/imagelib/imagelib.h"

namespace {

using sim::ms;

constexpr uint32_t kCsrIwdgrstf = 1u << 29;
using namespace loader_contract;

// Register blocks (1 KB each) and clock enables of what a resident loader
// starts: USART1 and FDCAN1.
constexpr uint32_t kBlockMask = ~0x3FFu;
constexpr uint32_t kUsart1Base = 0x40013800;
constexpr uint32_t kFdcan1Base = 0x40006400;
constexpr uint32_t kApb2Usart1En = 1u << 14;
constexpr uint32_t kApb1FdcanEn = 1u << 25;

// Longer than the longest window, so a run that reaches it stayed for good.
constexpr sim::Time kResidentLimit = ms(10500);
// From reset to the protocol loading its countdown, with room to spare.
// The runners differ here by design: the host runner charges only register
// accesses, the emulator every instruction of the chip image too (the
// bring-up and the check of these small images take well under 1 ms at
// 168 MHz); the slack covers both.
constexpr sim::Time kStartupSlack = ms(20);
constexpr sim::Time kToggleLatency = sim::us(1);

enum class Outcome { AtOnce, Window, Resident };
enum class Blink { None, Fast, Slow };

struct Row {
    const char* name;
    bool watchdog;
    uint32_t magic;
    bool handoff;
    const char* image;  // imagelib fixture
    Outcome outcome;
    uint32_t window_ms;  // Outcome::Window only
    Blink blink;         // while resident
    bool flags_cleared;  // the watchdog flag is gone from RCC_CSR afterwards
};

// Shortest time between two LED changes while the loader was resident,
// leaving out its first and last 100 ms (the start darkens the LED).
sim::Time shortest_led_period(const std::vector<sim::Event>& timeline, sim::Time end) {
    sim::Time last = 0, shortest = sim::kNever;
    for (const sim::Event& e : timeline) {
        if (e.name != "led" || e.t < ms(100) || e.t + ms(100) > end) continue;
        if (last != 0 && e.t - last < shortest) shortest = e.t - last;
        last = e.t;
    }
    return shortest;
}

// File server 10, own node ID 42.
void write_handoff_record(testsupport::Runner& r) {
    loader_contract::write_handoff_record(r.board().sram.ptr(kHandoffAddress, kHandoffBytes), 10, 42, "fw/app.bin");
}

// Each row is a test of its own, so that ctest runs them side by side.
const Row kRows[] = {
    // W set: M is not looked at in the first choice.
    {"watchdog, no magic", true, 0, false, "valid-form-a", Outcome::Resident, 0, Blink::Fast, true},
    {"watchdog, boot after watchdog", true, kBootAfterWatchdog, false, "valid-form-a", Outcome::AtOnce, 0,
     Blink::None, false},
    {"watchdog, CAN node 5", true, kCanNodeBase + 5, false, "valid-form-a", Outcome::Resident, 0, Blink::Fast,
     true},
    {"watchdog, start at once", true, kStartAtOnce, false, "valid-form-a", Outcome::Resident, 0, Blink::Fast,
     true},
    {"watchdog, boot after watchdog, bad image", true, kBootAfterWatchdog, false, "bad-tail-crc",
     Outcome::Resident, 0, Blink::Slow, false},
    // W clear.
    {"stay resident", false, kStayResident, false, "valid-form-a", Outcome::Resident, 0, Blink::Fast, false},
    {"start at once", false, kStartAtOnce, false, "valid-form-a", Outcome::AtOnce, 0, Blink::None, false},
    {"CAN node 5", false, kCanNodeBase + 5, false, "valid-form-a", Outcome::Window, 10000, Blink::Fast, false},
    {"CAN node 0", false, kCanNodeBase, false, "valid-form-a", Outcome::Window, 10000, Blink::Fast, false},
    {"CAN node 255", false, kCanNodeBase + 255, false, "valid-form-a", Outcome::Window, 10000, Blink::Fast,
     false},
    {"no magic", false, 0, false, "valid-form-a", Outcome::Window, 2500, Blink::Fast, false},
    {"boot after watchdog without one", false, kBootAfterWatchdog, false, "valid-form-a", Outcome::Window, 2500,
     Blink::Fast, false},
    {"an unknown magic", false, kStartAtOnce + 1, false, "valid-form-a", Outcome::Window, 2500, Blink::Fast,
     false},
    {"one bit from a CAN node magic", false, kCanNodeBase + 0x100, false, "valid-form-a", Outcome::Window, 2500,
     Blink::Fast, false},
    // The image and the hand-off record override the first choice.
    {"start at once, no valid image", false, kStartAtOnce, false, "blank", Outcome::Resident, 0, Blink::Slow,
     false},
    {"start at once, lead words erased", false, kStartAtOnce, false, "erased-lead-words", Outcome::Resident, 0,
     Blink::Fast, false},
    {"start at once, entry outside the area", false, kStartAtOnce, false, "entry-outside-area",
     Outcome::Resident, 0, Blink::Fast, false},
    // A refused start after the 2.5 s window: the loop runs the protocol
    // again with the same window, for good.
    {"no magic, lead words erased", false, 0, false, "erased-lead-words", Outcome::Resident, 0, Blink::Fast,
     false},
    {"no magic, wrong board type", false, 0, false, "wrong-board-type", Outcome::Resident, 0, Blink::Slow, false},
    {"hand-off record", false, 0, true, "valid-form-a", Outcome::Resident, 0, Blink::Fast, false},
    {"hand-off record, CAN node 7", false, kCanNodeBase + 7, true, "valid-form-a", Outcome::Resident, 0,
     Blink::Fast, false},
    {"hand-off record, start at once", false, kStartAtOnce, true, "valid-form-a", Outcome::Resident, 0,
     Blink::Fast, false},
};

constexpr uint32_t kAppBase = 0x08009000, kAppAreaBytes = 0x37000;

// The image in the application area, the rest of the area erased.
void write_app_image(testsupport::Runner& r, const std::vector<uint8_t>& image) {
    std::vector<uint8_t> area(kAppAreaBytes, 0xFF);
    std::copy(image.begin(), image.begin() + long(std::min<size_t>(image.size(), kAppAreaBytes)), area.begin());
    r.put(kAppBase, area.data(), area.size());
}

class BootDecision : public testsupport::RunnerRowTest<Row> {};

TEST_P(BootDecision, EveryRowOfTheDecision) {
    const Row& row = this->row();
    write_app_image(runner(), imagelib::fixture(row.image, board_config::kBoardType).image);
    runner().board().tamp.set_backup(0, row.magic);
    if (row.handoff) write_handoff_record(runner());

    // The application left its magic and reset the board: a system
    // reset, which keeps the backup domain.
    // Writes that start the serial port or the CAN controller: their
    // registers, or their clock enables.
    std::vector<uint32_t> starts;
    runner().on_reg_write([&starts](uint32_t addr, uint32_t value) {
        const bool port_or_can = (addr & kBlockMask) == kUsart1Base || (addr & kBlockMask) == kFdcan1Base;
        const bool clock = (addr == sim::rcc::kBase + sim::rcc::APB2ENR && (value & kApb2Usart1En) != 0) ||
                           (addr == sim::rcc::kBase + sim::rcc::APB1ENR1 && (value & kApb1FdcanEn) != 0);
        if (port_or_can || clock) starts.push_back(addr);
    });
    const sim::BootEnd end = runner().boot(row.watchdog ? sim::ResetCause::Watchdog : sim::ResetCause::Software,
                                           kResidentLimit);
    runner().on_reg_write(nullptr);
    // An immediate start leaves the port and the CAN controller as reset
    // left them; a loader that stays starts its port.
    EXPECT_EQ(starts.empty(), row.outcome == Outcome::AtOnce);

    switch (row.outcome) {
    case Outcome::AtOnce:
        ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind);
        EXPECT_LT(end.t, kStartupSlack);
        break;
    case Outcome::Window:
        ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind);
        EXPECT_GE(end.t, ms(row.window_ms));
        EXPECT_LT(end.t, ms(row.window_ms) + kStartupSlack);
        break;
    case Outcome::Resident:
        EXPECT_EQ(end.kind, sim::BootEnd::TimeLimit) << sim::end_name(end.kind);
        break;
    }
    // Each 1 ms step is re-armed from its own interrupt, so a period
    // is a little over its count of milliseconds. On the chip image a
    // toggle that another interrupt held back (the CAN controller's, busy
    // on its bus with nobody to acknowledge) shortens the period after it
    // by as much.
    const sim::Time period = shortest_led_period(runner().timeline(), end.t);
    if (row.blink == Blink::Fast) {
        EXPECT_GE(period, ms(50) - kToggleLatency);
        EXPECT_LT(period, ms(51));
    }
    if (row.blink == Blink::Slow) {
        EXPECT_GE(period, ms(1000));
        EXPECT_LT(period, ms(1010));
    }
    if (row.watchdog) {
        EXPECT_EQ((runner().board().rcc.peek(sim::rcc::CSR) & kCsrIwdgrstf) == 0, row.flags_cleared);
    }
    EXPECT_EQ(runner().board().tamp.backup(0), 0u) << "the boot magic holds for one reset";
    const uint8_t* record = runner().board().sram.ptr(kHandoffAddress, kHandoffBytes);
    if (row.handoff) {
        EXPECT_EQ(std::count(record, record + kHandoffBytes, 0), long(kHandoffBytes)) << "the record is used once";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BootDecision, ::testing::Combine(::testing::ValuesIn(kRows), testsupport::kRunners),
                         testsupport::runner_row_test_name<Row>);

}  // namespace
