// The watchdog after the hand-off: the loader arms it and starts the
// application; an application that never reloads it (here: none runs at
// all) is reset by it, and the loader, seeing the watchdog flag without the
// boot-after-watchdog magic, no longer trusts the image and stays.
#include <algorithm>
#include <vector>

#include "board/board_config.h"
#include "rcc.h"
#include "runner_fixture.h"
#include "tools/imagelib/imagelib.h"

namespace {

using sim::ms;

constexpr uint32_t kStartAtOnce = 0xb0070002;
constexpr uint32_t kAppAreaBytes = 0x37000;
constexpr uint32_t kCsrIwdgrstf = 1u << 29;
// Far longer than the watchdog period the loader arms.
constexpr sim::Time kIdleStep = ms(10), kIdleWatch = ms(10000);
constexpr sim::Time kResidentWatch = ms(3000);

bool watchdog_reset_after(const std::vector<sim::Event>& timeline, sim::Time from) {
    return std::any_of(timeline.begin(), timeline.end(), [from](const sim::Event& e) {
        return e.t >= from && e.name == "reset" && e.get("cause") == "watchdog";
    });
}

class WatchdogAfterHandOff : public testsupport::RunnerTest {};

TEST_P(WatchdogAfterHandOff, ResetsAnApplicationThatNeverReloadsIt) {
    std::vector<uint8_t> area(kAppAreaBytes, 0xFF);
    const std::vector<uint8_t> image = imagelib::fixture("valid-form-a", board_config::kBoardType).image;
    std::copy(image.begin(), image.end(), area.begin());
    runner().put(imagelib::kAppBase, area.data(), area.size());
    runner().board().tamp.set_backup(0, kStartAtOnce);

    const sim::BootEnd started = runner().boot(sim::ResetCause::Software, runner().now() + ms(100));
    ASSERT_EQ(started.kind, sim::BootEnd::AppStarted) << sim::end_name(started.kind) << " " << started.reason;
    ASSERT_TRUE(runner().board().iwdg.running()) << "the application starts under the watchdog";

    const sim::Time handed_over = runner().now();
    while (!watchdog_reset_after(runner().timeline(), handed_over) && runner().now() < handed_over + kIdleWatch)
        runner().idle_until(runner().now() + kIdleStep);
    ASSERT_TRUE(watchdog_reset_after(runner().timeline(), handed_over));

    const sim::BootEnd after = runner().boot(sim::ResetCause::Watchdog, runner().now() + kResidentWatch);
    EXPECT_EQ(after.kind, sim::BootEnd::TimeLimit) << sim::end_name(after.kind) << " " << after.reason;
    EXPECT_EQ(runner().board().rcc.peek(sim::rcc::CSR) & kCsrIwdgrstf, 0u) << "the loader clears the flag it acted on";
}

INSTANTIATE_TEST_SUITE_P(Runners, WatchdogAfterHandOff, testsupport::kRunners, testsupport::runner_test_name);

}  // namespace
