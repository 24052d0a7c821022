// Power cut in the middle of a serial update. The loader holds the first
// 32 bytes of an upload back until the boot command, so whatever the
// moment of the cut, the next power-on finds an image whose check fails:
// the loader stays resident, blinking slowly, however long it waits, and a
// fresh upload then puts a working image in place. Cuts at chosen points
// on both runners, at every flash operation of a small upload (the sweep,
// host runner), and half-way through the erase's blank check (chip image).
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "client.h"
#include "flash_ctrl.h"
#include "lockstep.h"
#include "runner_fixture.h"
#include "sim_link.h"
#include "tools/imagelib/imagelib.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ms;

constexpr uint32_t kAppAreaOffset = 0x9000;  // from the flash base
constexpr uint32_t kAppAreaBytes = 0x37000;
constexpr uint32_t kLeadBytes = 32;
constexpr unsigned kSyncAttempts = 50;
constexpr uint32_t kEraseOperations = 110;  // one per application page
// Longer than the longest stay-resident window (10 s), so a loader still
// there at its end has no window at all.
constexpr sim::Time kResidentWatch = ms(12000);
constexpr sim::Time kBootLimit = ms(90000);

// Where the power goes: at a flash operation of a step, or with the board
// idle between the host's verify and its boot command.
enum class CutAt { Erase, Program, AfterVerify, BootCommand };

struct Row {
    const char* name;
    CutAt at;
    uint32_t operation;  // counted from the start of that step; 0 for AfterVerify
};

// An image a few pages long, its descriptor well inside the first page.
constexpr uint32_t kNewImageLength = 12 * 1024 + 4;
Bytes new_image() {
    return testsupport::board_image(kNewImageLength, 0x201);
}

// The image an earlier update left, with another entry point.
Bytes old_image() {
    imagelib::ImageRecipe recipe;
    recipe.board_type = board_config::kBoardType;
    return imagelib::build_image(recipe);
}

Bytes area_bytes(testsupport::Runner& r, uint32_t offset, uint32_t n) {
    const uint8_t* at = r.board().flash.data() + kAppAreaOffset + offset;
    return Bytes(at, at + n);
}

// Runs the uploader's steps until the first failure. With `cut`, power is
// set to fail at its operation counted from the start of its step.
// Returns the failures seen.
std::vector<std::string> upload(sim::PeerApi& p, sim::FlashCtrl& flash, const Bytes& image, const Row* cut) {
    uploader::SimLink link(p);
    uploader::Client client(link);
    uploader::DeviceInfo info;
    std::vector<std::string> failures;
    auto step = [&](const uploader::Status& s) {
        if (!s.ok()) failures.push_back(s.message());
        return s.ok();
    };
    auto arm = [&](CutAt at) {
        if (cut && cut->at == at) flash.lose_power_at_operation(cut->operation);
    };
    if (!step(client.sync(kSyncAttempts)) || !step(client.identify(info))) return failures;
    arm(CutAt::Erase);
    if (!step(client.erase())) return failures;
    arm(CutAt::Program);
    if (!step(client.program(image.data(), image.size()))) return failures;
    if (!step(client.verify(image.data(), image.size(), info.area_size))) return failures;
    if (cut && cut->at == CutAt::AfterVerify) return failures;
    arm(CutAt::BootCommand);
    if (!step(client.boot())) return failures;
    p.wait_until(p.now() + ms(1000));  // the image starts 100 ms after the reply
    return failures;
}

// Shortest time between two LED changes in [from, to).
sim::Time shortest_led_period(const std::vector<sim::Event>& timeline, sim::Time from, sim::Time to) {
    sim::Time last = 0, shortest = sim::kNever;
    for (const sim::Event& e : timeline) {
        if (e.name != "led" || e.t < from || e.t >= to) continue;
        if (last != 0) shortest = std::min(shortest, e.t - last);
        last = e.t;
    }
    return shortest;
}

size_t count_events(const std::vector<sim::Event>& timeline, const char* name, sim::Time from) {
    return size_t(std::count_if(timeline.begin(), timeline.end(),
                                [&](const sim::Event& e) { return e.name == name && e.t >= from; }));
}

Bytes loader_area(testsupport::Runner& r) {
    const uint8_t* flash = r.board().flash.data();
    return Bytes(flash, flash + kAppAreaOffset);
}

// Power comes back after a cut; nobody talks to the board for `watch`, then
// the host uploads `image` again from the start. Until then the loader stays
// resident, blinking slowly (no valid image); the repeated upload starts the
// new image; the loader and its crash log are as `loader` shows them.
void expect_recovery(testsupport::Runner& r, const Bytes& image, sim::Time watch, const Bytes& loader) {
    const sim::Time power_on = r.now();
    bool resident_throughout = false;
    std::vector<std::string> failures;
    const sim::BootEnd end = r.boot_with_peer(sim::ResetCause::Power, power_on + kBootLimit, [&](sim::PeerApi& p) {
        resident_throughout = p.wait_until(power_on + watch);
        if (resident_throughout) failures = upload(p, r.board().flash_ctrl, image, nullptr);
    });

    EXPECT_TRUE(resident_throughout) << "the loader ended its boot (" << sim::end_name(end.kind) << ")";
    EXPECT_EQ(count_events(r.timeline(), "app_start", 0), 1u) << "only the finished upload starts";
    const sim::Time period = shortest_led_period(r.timeline(), power_on + ms(100), power_on + watch);
    EXPECT_GE(period, ms(1000)) << "slow blink: no valid image";
    EXPECT_LT(period, ms(1010));

    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind) << " " << end.reason;
    EXPECT_GT(end.t, power_on + watch);
    EXPECT_EQ(end.entry, imagelib::get32(image, 4));
    EXPECT_EQ(end.sp, imagelib::get32(image, 0));
    EXPECT_EQ(area_bytes(r, 0, uint32_t(image.size())), image);
    EXPECT_EQ(loader_area(r), loader) << "the loader or its crash log changed";
}

// Each row is a test of its own, so that ctest runs them side by side.
const Row kRows[] = {
    {"in the erase, old image half gone", CutAt::Erase, kEraseOperations / 2},
    {"in the middle of programming", CutAt::Program, kNewImageLength / 8 / 2},
    {"after a verified upload, before the boot command", CutAt::AfterVerify, 0},
    {"while the boot command writes the lead words", CutAt::BootCommand, 2},
};

class PowerLoss : public testsupport::RunnerRowTest<Row> {};

TEST_P(PowerLoss, AnInterruptedUploadIsNeverStartedAndARepeatedOneSucceeds) {
    const Row& row = this->row();
    const Bytes image = new_image();
    const Bytes old = old_image();
    ASSERT_EQ(image.size(), kNewImageLength);
    Bytes area(kAppAreaBytes, 0xFF);
    std::copy(old.begin(), old.end(), area.begin());
    runner().put(imagelib::kAppBase, area.data(), area.size());
    sim::FlashCtrl& flash = runner().board().flash_ctrl;
    const Bytes loader = loader_area(runner());

    std::vector<std::string> first_failures;
    const sim::BootEnd cut = runner().boot_with_peer(sim::ResetCause::Power, runner().now() + kBootLimit,
                                                     [&](sim::PeerApi& p) { first_failures = upload(p, flash, image, &row); });
    const bool at_flash_operation = row.at != CutAt::AfterVerify;
    ASSERT_EQ(cut.kind, at_flash_operation ? sim::BootEnd::PowerLoss : sim::BootEnd::PeerDone)
        << sim::end_name(cut.kind) << " " << cut.reason;
    EXPECT_EQ(first_failures.empty(), !at_flash_operation) << "the uploader notices the board going away";
    EXPECT_EQ(count_events(runner().timeline(), "flash_power_loss", 0), at_flash_operation ? 1u : 0u);
    EXPECT_NE(area_bytes(runner(), 0, kLeadBytes), Bytes(image.begin(), image.begin() + kLeadBytes))
        << "the lead words are never all written";
    if (row.at == CutAt::AfterVerify) {
        EXPECT_EQ(area_bytes(runner(), 0, kLeadBytes), Bytes(kLeadBytes, 0xFF)) << "held back in RAM, now lost";
        EXPECT_EQ(area_bytes(runner(), kLeadBytes, uint32_t(image.size()) - kLeadBytes),
                  Bytes(image.begin() + kLeadBytes, image.end()))
            << "everything else is in flash";
    }
    if (row.at == CutAt::Erase || row.at == CutAt::Program) {
        EXPECT_NE(area_bytes(runner(), 0, kLeadBytes), Bytes(old.begin(), old.begin() + kLeadBytes))
            << "the old image's lead words went with its first page";
    }

    expect_recovery(runner(), image, kResidentWatch, loader);
}

INSTANTIATE_TEST_SUITE_P(Rows, PowerLoss, ::testing::Combine(::testing::ValuesIn(kRows), testsupport::kRunners),
                         testsupport::runner_row_test_name<Row>);

// ---- the sweep: a cut at every flash operation of a small upload ----

// Two pages and a bit: program blocks cross the page boundary at 2048.
constexpr uint32_t kSweepImageLength = 2048 + 64 + 4;
constexpr uint32_t kChunkBytes = 32;  // the loader programs whole staged chunks
constexpr uint32_t kSweepDoubleWords = (kSweepImageLength + kChunkBytes - 1) / kChunkBytes * (kChunkBytes / 8);
constexpr uint32_t kSweepOperations = kEraseOperations + kSweepDoubleWords;
// Longer than the stay-resident window of a power-on (2.5 s).
constexpr sim::Time kSweepWatch = ms(3000);

Bytes sweep_image() { return testsupport::board_image(kSweepImageLength, 0x201); }

// A first boot of a board holding the old image, with a host that uploads
// `image`; `cut` (optional) is armed as the host starts.
sim::BootEnd first_upload(testsupport::Runner& r, const Bytes& image, const std::function<void()>& cut = {}) {
    r.write_app_image(old_image());
    return r.boot_with_peer(sim::ResetCause::Power, r.now() + kBootLimit, [&](sim::PeerApi& p) {
        if (cut) cut();
        upload(p, r.board().flash_ctrl, image, nullptr);
    });
}

// The sweep runs on the host runner: the same firmware, a few hundred
// boots.
class SerialSweep : public ::testing::Test {
protected:
    SerialSweep() : runner_(testsupport::make_runner(testsupport::RunnerKind::Host)) {}
    testsupport::Runner& runner() { return *runner_; }
    sim::FlashCtrl& flash() { return runner().board().flash_ctrl; }

private:
    std::unique_ptr<testsupport::Runner> runner_;
};

TEST_F(SerialSweep, CoversEveryOperationOfTheUpload) {
    const sim::BootEnd end = first_upload(runner(), sweep_image());
    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind);
    EXPECT_EQ(flash().erases(), kEraseOperations);
    EXPECT_EQ(flash().programs(), kSweepDoubleWords);
}

class SerialPowerLossSweep : public SerialSweep, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SerialPowerLossSweep, NextBootNeverStartsADamagedImageAndARepeatedUploadSucceeds) {
    const Bytes image = sweep_image();
    const Bytes loader = loader_area(runner());
    const sim::BootEnd cut = first_upload(runner(), image, [&] { flash().lose_power_at_operation(GetParam()); });
    ASSERT_EQ(cut.kind, sim::BootEnd::PowerLoss) << sim::end_name(cut.kind);
    expect_recovery(runner(), image, kSweepWatch, loader);
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, SerialPowerLossSweep, ::testing::Range(1u, kSweepOperations + 1));

// The erase command's blank check reads the whole area after the last page
// erased: on the chip image that takes milliseconds (the host runner charges
// no time for reads of flash). Power goes half-way through it, found by a
// first run on a board of its own.
class BlankCheckCut : public testsupport::RunnerTest {};

TEST_P(BlankCheckCut, NextBootNeverStartsADamagedImageAndARepeatedUploadSucceeds) {
    const Bytes image = sweep_image();
    sim::Time checked_from = 0, replied = 0;
    {
        auto probe = testsupport::make_runner(GetParam());
        first_upload(*probe, image);
        for (const sim::Event& e : probe->timeline()) {
            if (e.name == "flash_erase") checked_from = e.t + probe->board().flash_ctrl.erase_time();
            if (e.name == "uart_tx" && checked_from != 0 && replied == 0 && e.t > checked_from) replied = e.t;
        }
    }
    ASSERT_GT(replied, checked_from + ms(1)) << "the blank check takes time on the chip";
    const sim::Time at = checked_from + (replied - checked_from) / 2;

    const Bytes loader = loader_area(runner());
    testsupport::TimedAction power_cut(
        [&](sim::Time) { runner().context().request_stop(sim::StopKind::PowerLoss, "power cut in the blank check"); },
        runner());
    const sim::BootEnd cut = first_upload(runner(), image, [&] { power_cut.at = at; });
    ASSERT_EQ(cut.kind, sim::BootEnd::PowerLoss) << sim::end_name(cut.kind);
    EXPECT_GE(cut.t, at);
    EXPECT_LT(cut.t, replied);
    EXPECT_EQ(runner().board().flash_ctrl.erases(), kEraseOperations) << "every page was erased";
    expect_recovery(runner(), image, kSweepWatch, loader);
}

INSTANTIATE_TEST_SUITE_P(ChipImage, BlankCheckCut, ::testing::Values(testsupport::RunnerKind::Emulator),
                         testsupport::runner_test_name);

}  // namespace
