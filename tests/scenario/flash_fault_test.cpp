// Faults of the flash itself in the middle of an update, on both update
// paths and both runners: an erase that leaves a word non-blank, a double
// word that does not read back as programmed, and a controller whose busy
// flag never clears. The loader reports the first two the way each path
// can (the serial protocol's Failed reply to the step, the CAN node's
// status code 17 in maintenance mode); the third holds it in its poll for
// idle, as its flash driver documents (no reply, no NodeStatus). Whatever
// the fault, nothing below the application area changes and no image
// starts.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "bus_peer_node.h"
#include "client.h"
#include "flash_ctrl.h"
#include "loader_contract.h"
#include "lockstep.h"
#include "runner_fixture.h"
#include "sim_link.h"
#include "tools/imagelib/imagelib.h"
#include "tools/uavcan_peers/begin_firmware_update_client.h"
#include "tools/uavcan_peers/file_server.h"
#include "tools/uavcan_peers/node_monitor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ms;
using sim::Time;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kLoaderBytes = kAppBase - kFlashBase;  // the loader and its crash log
constexpr uint32_t kAppFirstPage = 18;
constexpr uint32_t kSectorBytes = 2048;
constexpr uint8_t kBoardId = 42;
constexpr uint8_t kServerId = 10;
using loader_contract::kCanNodeBase;
constexpr uint8_t kModeMaintenance = 2;
constexpr uint16_t kStatusFlashWriteFailed = 17;
constexpr unsigned kSyncAttempts = 50;
const char* const kPath = "fw/app.bin";

// Where the faults sit: the second sector, inside both images.
constexpr uint32_t kFaultSector = 1;
constexpr uint32_t kErasedKeptAt = 0x100;                                // byte offset in the sector
constexpr uint32_t kStuckAt = kFaultSector * kSectorBytes + 0x200;       // area offset
constexpr Time kWatch = ms(6000);
// The uploader's wait for the erase reply: the whole area takes 2.5 s.
constexpr uint32_t kEraseReplyMs = 4000;
// A held loader sends no NodeStatus for this long (it sends one a second).
constexpr Time kSilence = ms(3000);
// The CAN host asks once the node has been heard.
constexpr Time kAskAt = ms(1500);

enum class Fault { EraseLeavesAWord, ProgramMismatch, BusyForGood };
enum class Path { Serial, Can };

struct Row {
    const char* name;
    Fault fault;
    Path path;
};

const Row kRows[] = {
    {"serial erase leaves a word", Fault::EraseLeavesAWord, Path::Serial},
    {"serial read back mismatch", Fault::ProgramMismatch, Path::Serial},
    {"serial busy for good", Fault::BusyForGood, Path::Serial},
    {"CAN erase leaves a word", Fault::EraseLeavesAWord, Path::Can},
    {"CAN read back mismatch", Fault::ProgramMismatch, Path::Can},
    {"CAN busy for good", Fault::BusyForGood, Path::Can},
};

// The installed image and the new one: both cover the faulty sector, and
// the old one's body differs there.
Bytes old_image() {
    Bytes image = testsupport::board_image(8 * 1024);
    for (uint32_t i = kSectorBytes; i < image.size(); ++i) image[i] = uint8_t(~image[i]);
    EXPECT_EQ(imagelib::stamp(image, board_config::kBoardType), imagelib::StampError::None);
    return image;
}
Bytes new_image() { return testsupport::board_image(6 * 1024 + 4, 0x201); }

uint32_t word_at(const Bytes& b, uint32_t offset) { return imagelib::get32(b, offset); }

size_t count_events(const std::vector<sim::Event>& timeline, const char* name) {
    return size_t(std::count_if(timeline.begin(), timeline.end(), [&](const sim::Event& e) { return e.name == name; }));
}

// The CAN host: file server, BeginFirmwareUpdate caller and NodeStatus
// monitor on one node.
struct CanHost {
    testsupport::BusPeerNode peer;
    uavcan_peers::FileServer files;
    uavcan_peers::BeginFirmwareUpdateClient begin;
    uavcan_peers::NodeMonitor monitor;
    testsupport::TimedAction ask;

    explicit CanHost(sim::Runner& runner)
        : peer("host", kServerId, runner), ask([this](Time) { begin.call(peer.node(), kBoardId, 0, kPath); }, runner) {
        peer.node().attach(&files);
        peer.node().attach(&begin);
        peer.node().attach(&monitor);
    }
};

class FlashFault : public testsupport::RunnerRowTest<Row> {
protected:
    void TearDown() override {
        host_.reset();  // its peers are on the runner's bus
        testsupport::RunnerRowTest<Row>::TearDown();
    }
    sim::FlashCtrl& flash() { return runner().board().flash_ctrl; }
    Bytes flash_bytes(uint32_t offset, uint32_t n) {
        const uint8_t* at = runner().board().flash.data() + offset;
        return Bytes(at, at + n);
    }
    // The erase and read-back faults lie in wait from the start; the
    // controller sticks busy once the update is under way.
    void inject(Fault f) {
        switch (f) {
        case Fault::EraseLeavesAWord: flash().fail_erase(kAppFirstPage + kFaultSector, kErasedKeptAt); break;
        case Fault::ProgramMismatch: flash().stick_bits(kAppBase + kStuckAt, 0xFFFFFFFFu); break;
        case Fault::BusyForGood: break;
        }
    }
    void stick_busy_now() {
        if (row().fault == Fault::BusyForGood) flash().stick_busy(true);
    }
    // A whole upload as the host tool makes it; the failures it met.
    std::vector<std::string> serial_update(const Bytes& image, sim::Time limit) {
        std::vector<std::string> failures;
        uploader::Timeouts t;
        t.erase = kEraseReplyMs;
        const sim::BootEnd end = runner().boot_with_peer(sim::ResetCause::Power, limit, [&](sim::PeerApi& p) {
            uploader::SimLink link(p);
            uploader::Client client(link, t);
            uploader::DeviceInfo info;
            uploader::Status s = client.sync(kSyncAttempts);
            if (s.ok()) s = client.identify(info);
            stick_busy_now();
            if (s.ok()) s = client.erase();
            if (s.ok()) s = client.program(image.data(), image.size());
            if (s.ok()) s = client.verify(image.data(), image.size(), info.area_size);
            if (s.ok()) s = client.boot();
            if (!s.ok()) failures.push_back(s.message());
            // Whether the loader still answers.
            if (!client.sync(1).ok()) failures.push_back("no answer after the failure");
            p.wait_until(limit - ms(1));
        });
        EXPECT_EQ(end.kind, sim::BootEnd::PeerDone) << sim::end_name(end.kind);
        return failures;
    }
    // A CAN download asked for over the bus of a resident node; its last
    // NodeStatus when the run ends.
    const uavcan_peers::NodeRecord* can_update(const Bytes& image, sim::Time limit) {
        host_ = std::make_unique<CanHost>(runner());
        host_->files.add_image(kPath, image);
        asked_at_ = runner().now() + kAskAt;
        host_->ask.at = asked_at_;
        testsupport::TimedAction busy([this](Time) { stick_busy_now(); }, runner());
        busy.at = asked_at_;
        runner().board().tamp.set_backup(0, kCanNodeBase + kBoardId);
        runner().boot(sim::ResetCause::Software, limit);
        return host_->monitor.find(kBoardId);
    }
    std::unique_ptr<CanHost> host_;
    sim::Time asked_at_ = 0;
};

TEST_P(FlashFault, IsReportedOrHoldsAndTouchesNothingOutsideTheArea) {
    const Row& r = row();
    const Bytes old = old_image(), image = new_image();
    // The faults must show: the kept word differs from the new image's,
    // the stuck bits from what is programmed there.
    ASSERT_NE(word_at(old, kFaultSector * kSectorBytes + kErasedKeptAt),
              word_at(image, kFaultSector * kSectorBytes + kErasedKeptAt));
    ASSERT_NE(word_at(image, kStuckAt), 0xFFFFFFFFu);
    runner().write_app_image(old);
    const Bytes loader = flash_bytes(0, kLoaderBytes);
    const Bytes area_before = flash_bytes(kLoaderBytes, uint32_t(old.size()));
    inject(r.fault);
    const sim::Time limit = runner().now() + kWatch;

    if (r.path == Path::Serial) {
        const std::vector<std::string> failures = serial_update(image, limit);
        ASSERT_FALSE(failures.empty()) << "the upload went through";
        // The step that met the fault and what the host heard of it.
        const char* expected = r.fault == Fault::EraseLeavesAWord  ? "erase: the board reported a flash failure"
                               : r.fault == Fault::ProgramMismatch ? "program: the board reported a flash failure"
                                                                   : "erase: no reply";
        EXPECT_EQ(failures[0].rfind(expected, 0), 0u) << failures[0];
        // A reported fault leaves the loop answering; the hold does not.
        EXPECT_EQ(failures.size(), r.fault == Fault::BusyForGood ? 2u : 1u) << failures.back();
    } else {
        const uavcan_peers::NodeRecord* node = can_update(image, limit);
        ASSERT_NE(node, nullptr) << "the node was never heard";
        if (r.fault == Fault::BusyForGood) {
            EXPECT_LT(node->last_seen_us, (asked_at_ + ms(1000)) / 1000) << "the held node still sends NodeStatus";
        } else {
            EXPECT_EQ(node->status.mode, kModeMaintenance);
            EXPECT_EQ(node->status.vendor_specific_status_code, kStatusFlashWriteFailed);
            EXPECT_GT(node->last_seen_us, (limit - kSilence) / 1000) << "the node went silent";
        }
    }

    EXPECT_EQ(count_events(runner().timeline(), "app_start"), 0u);
    EXPECT_EQ(flash_bytes(0, kLoaderBytes), loader) << "the loader or its crash log changed";
    if (r.fault == Fault::BusyForGood) {
        EXPECT_EQ(flash().erases() + flash().programs(), 0u);
        EXPECT_EQ(flash_bytes(kLoaderBytes, uint32_t(old.size())), area_before) << "a held controller changes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FlashFault, ::testing::Combine(::testing::ValuesIn(kRows), testsupport::kRunners),
                         testsupport::runner_row_test_name<Row>);

}  // namespace
