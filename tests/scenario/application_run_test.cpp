// The application after the hand-off. The emulator runner executes the
// application's own code on the same models: the example blink application
// and a small test application (tests/unit/emu_app_fw.cpp) that stops
// reloading the watchdog, resets with a boot magic or faults, as the backup
// register TAMP_BKP1R tells it. The host runner idles in its place and says so.
// Last, the update an application is commanded to over CAN, end to end on
// the exact binaries: the example UAVCAN node hands over to the loader,
// which downloads its successor under the same node ID.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "begin_firmware_update_client.h"
#include "bl_can_cli.h"
#include "board/board_config.h"
#include "bus_peer_node.h"
#include "file_server.h"
#include "loader_contract.h"
#include "node_monitor.h"
#include "rcc.h"
#include "runner_fixture.h"
#include "sim_can_transport.h"
#include "tools/imagelib/imagelib.h"

namespace {

using sim::ms;

constexpr uint32_t kStayResident = 0xb0070001;
constexpr uint32_t kStartAtOnce = 0xb0070002;
using loader_contract::kCanNodeBase;
constexpr uint32_t kBootAfterWatchdog = 0xb0093a26;
constexpr int kMagicRegister = 0, kActionRegister = 1, kActionMagicRegister = 2;
// What the test application does (its TAMP_BKP1R).
enum Action : uint32_t { kReloadThenStop = 1, kResetWithMagic = 2, kFault = 3 };
constexpr uint32_t kCsrIwdgrstf = 1u << 29;
// The boot decision and the check of these small images take a few ms.
constexpr sim::Time kStartupSlack = ms(20);
constexpr sim::Time kBlinkHalfPeriod = ms(500);

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The test application, stamped for this board.
std::vector<uint8_t> test_app_image() {
    std::vector<uint8_t> image = read_file(EMU_APP_IMAGE);
    EXPECT_FALSE(image.empty()) << EMU_APP_IMAGE << " (build the chip image first: make target)";
    EXPECT_EQ(imagelib::stamp(image, board_config::kBoardType), imagelib::StampError::None);
    return image;
}

std::vector<sim::Time> led_changes_after(const std::vector<sim::Event>& timeline, sim::Time from) {
    std::vector<sim::Time> t;
    for (const sim::Event& e : timeline) {
        if (e.name == "led" && e.t >= from) t.push_back(e.t);
    }
    return t;
}

int count_after(const std::vector<sim::Event>& timeline, const std::string& name, sim::Time from) {
    int n = 0;
    for (const sim::Event& e : timeline) n += e.name == name && e.t >= from;
    return n;
}

class ApplicationRun : public testsupport::RunnerTest {
protected:
    // The loader hands over at once (start-at-once magic, software reset).
    sim::BootEnd start(const std::vector<uint8_t>& image) {
        runner().write_app_image(image);
        runner().board().tamp.set_backup(kMagicRegister, kStartAtOnce);
        return runner().boot(sim::ResetCause::Software, runner().now() + kStartupSlack);
    }
    emu::EmuChip& chip() { return static_cast<testsupport::EmulatorRunner&>(runner()).chip(); }
};

// Blink toggles its LED every 500 ms and reloads the watchdog: it runs on
// for good. The host runner records that it idles instead.
TEST_P(ApplicationRun, BlinkRunsAtItsOwnRate) {
    const sim::BootEnd started = start(read_file(BLINK_IMAGE));
    ASSERT_EQ(started.kind, sim::BootEnd::AppStarted) << sim::end_name(started.kind) << " " << started.reason;
    const sim::Time handed_over = runner().now();

    const sim::BootEnd end = runner().run_app(handed_over + ms(3000));
    EXPECT_EQ(end.kind, sim::BootEnd::TimeLimit) << sim::end_name(end.kind) << " " << end.reason;
    EXPECT_EQ(count_after(runner().timeline(), "reset", handed_over), 0) << "the watchdog is reloaded";
    const std::vector<sim::Time> leds = led_changes_after(runner().timeline(), handed_over);
    if (!emulated()) {
        EXPECT_EQ(count_after(runner().timeline(), "app_idle", handed_over), 1);
        EXPECT_TRUE(leds.empty()) << "nothing runs the application on the host";
        return;
    }
    EXPECT_EQ(count_after(runner().timeline(), "app_idle", handed_over), 0);
    ASSERT_GE(leds.size(), 6u);
    for (size_t i = 1; i < leds.size(); ++i) {
        EXPECT_NEAR(double(leds[i] - leds[i - 1]), double(kBlinkHalfPeriod), double(sim::us(50))) << "change " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, ApplicationRun, testsupport::kRunners, testsupport::runner_test_name);

// What only the emulator can show: the application's own behaviour.
class EmulatedApplication : public ApplicationRun {
protected:
    void SetUp() override {
        ApplicationRun::SetUp();
        std::string why;
        EXPECT_TRUE(chip().load_app_symbols(EMU_APP_ELF, &why)) << why;
    }
    sim::BootEnd start_test_app(Action action, uint32_t magic = 0) {
        runner().board().tamp.set_backup(kActionRegister, action);
        runner().board().tamp.set_backup(kActionMagicRegister, magic);
        return start(test_app_image());
    }
};

// An application that stops reloading the watchdog is reset by it, and
// the loader, seeing the watchdog flag without the boot-after-watchdog
// magic, stays resident.
TEST_P(EmulatedApplication, OneThatStopsReloadingIsResetAndTheLoaderStays) {
    ASSERT_EQ(start_test_app(kReloadThenStop).kind, sim::BootEnd::AppStarted);
    const sim::Time handed_over = runner().now();
    const sim::BootEnd end = runner().run_app(handed_over + ms(10000));
    ASSERT_EQ(end.kind, sim::BootEnd::WatchdogReset) << sim::end_name(end.kind) << " " << end.reason;
    EXPECT_GT(end.t, handed_over + ms(200)) << "it reloads for its first 200 ms";

    const sim::BootEnd after = runner().boot(sim::ResetCause::Watchdog, runner().now() + ms(3000));
    EXPECT_EQ(after.kind, sim::BootEnd::TimeLimit) << sim::end_name(after.kind) << " " << after.reason;
    EXPECT_EQ(runner().board().rcc.peek(sim::rcc::CSR) & kCsrIwdgrstf, 0u) << "the loader clears the flag it acted on";
}

// A fault in the application ends the run with its address and function.
TEST_P(EmulatedApplication, AFaultNamesTheApplicationsCode) {
    ASSERT_EQ(start_test_app(kFault).kind, sim::BootEnd::AppStarted);
    const sim::BootEnd end = runner().run_app(runner().now() + ms(100));
    ASSERT_EQ(end.kind, sim::BootEnd::Halted) << sim::end_name(end.kind);
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", chip().runner.cpu().rd(UC_ARM_REG_PC));
    EXPECT_NE(end.reason.find(at), std::string::npos) << end.reason;
    EXPECT_NE(end.reason.find("application: app_fault"), std::string::npos) << end.reason;
}

INSTANTIATE_TEST_SUITE_P(Emulator, EmulatedApplication, ::testing::Values(testsupport::RunnerKind::Emulator),
                         testsupport::runner_test_name);

// A software reset from the application with each boot magic: the loader
// then decides as its table says for a reset that is not a watchdog's.
enum class Then { StartsAtOnce, StartsAfter, Stays };
struct MagicRow {
    const char* name;
    uint32_t magic;
    Then then;
    uint32_t window_ms;  // Then::StartsAfter only
};

const MagicRow kMagicRows[] = {
    {"stay resident", kStayResident, Then::Stays, 0},
    {"start at once", kStartAtOnce, Then::StartsAtOnce, 0},
    {"CAN node 5", kCanNodeBase + 5, Then::StartsAfter, 10000},
    {"boot after watchdog", kBootAfterWatchdog, Then::StartsAfter, 2500},
    {"no magic", 0, Then::StartsAfter, 2500},
};

class ResetFromTheApplication : public testsupport::RunnerRowTest<MagicRow> {};

TEST_P(ResetFromTheApplication, TheLoaderFollowsTheMagicItLeft) {
    testsupport::Runner& r = runner();
    r.board().tamp.set_backup(kActionRegister, kResetWithMagic);
    r.board().tamp.set_backup(kActionMagicRegister, row().magic);
    r.write_app_image(test_app_image());
    r.board().tamp.set_backup(kMagicRegister, kStartAtOnce);
    ASSERT_EQ(r.boot(sim::ResetCause::Software, r.now() + kStartupSlack).kind, sim::BootEnd::AppStarted);

    const sim::BootEnd reset = r.run_app(r.now() + ms(100));
    ASSERT_EQ(reset.kind, sim::BootEnd::ResetRequested) << sim::end_name(reset.kind) << " " << reset.reason;
    EXPECT_EQ(r.board().tamp.backup(kMagicRegister), row().magic);

    const sim::Time from = r.now();
    const sim::Time until = from + ms(row().then == Then::Stays ? 10500 : row().window_ms) + kStartupSlack;
    const sim::BootEnd next = r.boot(sim::ResetCause::Software, until);
    if (row().then == Then::Stays) {
        EXPECT_EQ(next.kind, sim::BootEnd::TimeLimit) << sim::end_name(next.kind) << " " << next.reason;
        return;
    }
    ASSERT_EQ(next.kind, sim::BootEnd::AppStarted) << sim::end_name(next.kind) << " " << next.reason;
    const sim::Time expected = from + ms(row().window_ms);
    EXPECT_GE(next.t, expected);
    EXPECT_LE(next.t, expected + kStartupSlack);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResetFromTheApplication,
                         ::testing::Combine(::testing::ValuesIn(kMagicRows),
                                            ::testing::Values(testsupport::RunnerKind::Emulator)),
                         testsupport::runner_row_test_name<MagicRow>);

// ---- an update commanded to the running application ----

constexpr uint8_t kAppNodeId = 42, kServerNodeId = 10;
constexpr uint8_t kModeOperational = 0, kModeSoftwareUpdate = 3;
constexpr uint16_t kAllocationId = 1;  // uavcan.protocol.dynamic_node_id.Allocation
constexpr char kNextPath[] = "fw/can_node_next.bin";

// The tool's side: a file server, a BeginFirmwareUpdate caller and a node
// monitor (which asks every new or restarted node GetNodeInfo).
struct UpdateTool {
    testsupport::BusPeerNode peer;
    uavcan_peers::FileServer files;
    uavcan_peers::BeginFirmwareUpdateClient begin;
    uavcan_peers::NodeMonitor monitor;
    std::vector<uint8_t> modes_seen;  // of the node under update, in order, each change once
    explicit UpdateTool(sim::Runner& runner) : peer("tool", kServerNodeId, runner) {
        peer.node().attach(&files);
        peer.node().attach(&begin);
        peer.node().attach(&monitor);
        monitor.on_status([this](const uavcan_peers::NodeRecord& r) {
            if (r.node_id == kAppNodeId && (modes_seen.empty() || modes_seen.back() != r.status.mode))
                modes_seen.push_back(r.status.mode);
        });
    }
};

// Anonymous frames of the allocation message seen on the bus from `from` on.
size_t allocation_requests(const sim::CanPeer& wire, sim::Time from) {
    size_t n = 0;
    for (const sim::CanPeer::Received& r : wire.received()) {
        const bool anonymous = (r.frame.id & 0x7F) == 0;
        n += r.t >= from && anonymous && (r.frame.id >> 8 & 0x3) == kAllocationId;
    }
    return n;
}

// The example node runs (operational, version 1.0); BeginFirmwareUpdate
// makes it leave the hand-off record and reset; the loader takes over at
// the same node ID (no allocation), downloads 1.1 and starts it, and the
// new application is heard at node 42 with 1.1.
TEST_P(EmulatedApplication, AnUpdateCommandedToTheApplicationEndsInItsSuccessor) {
    const std::vector<uint8_t> current = read_file(CAN_NODE_IMAGE), next = read_file(CAN_NODE_NEXT_IMAGE);
    ASSERT_FALSE(current.empty() || next.empty()) << "build the chip image first: make target";
    UpdateTool tool(runner());
    tool.files.add_image(kNextPath, next);

    ASSERT_EQ(start(current).kind, sim::BootEnd::AppStarted);
    const sim::BootEnd running = runner().run_app(runner().now() + ms(3000));
    ASSERT_EQ(running.kind, sim::BootEnd::TimeLimit) << sim::end_name(running.kind) << " " << running.reason;
    const uavcan_peers::NodeRecord* app = tool.monitor.find(kAppNodeId);
    ASSERT_NE(app, nullptr) << "the application is heard";
    EXPECT_EQ(app->status.mode, kModeOperational);
    ASSERT_TRUE(app->info_valid);
    EXPECT_EQ(app->software_version.major, 1);
    EXPECT_EQ(app->software_version.minor, 0);

    bool answered = false;
    tool.begin.on_result([&](const uavcan_peers::BeginFirmwareUpdateClient::Result& r) {
        answered = r.state == uavcan_peers::BeginFirmwareUpdateClient::State::Answered && r.error == 0;
    });
    ASSERT_TRUE(tool.begin.call(tool.peer.node(), kAppNodeId, 0, kNextPath));
    const sim::BootEnd handed = runner().run_app(runner().now() + ms(2000));
    ASSERT_EQ(handed.kind, sim::BootEnd::ResetRequested) << sim::end_name(handed.kind) << " " << handed.reason;
    EXPECT_TRUE(answered) << "the application answers before it resets";

    const sim::Time loader_from = runner().now();
    const sim::BootEnd loaded = runner().boot(sim::ResetCause::Software, loader_from + ms(30000));
    ASSERT_EQ(loaded.kind, sim::BootEnd::AppStarted) << sim::end_name(loaded.kind) << " " << loaded.reason;
    EXPECT_EQ(std::vector<uint8_t>(runner().board().flash.ptr(imagelib::kAppBase, uint32_t(next.size())),
                                   runner().board().flash.ptr(imagelib::kAppBase, uint32_t(next.size())) + next.size()),
              next);
    EXPECT_EQ(allocation_requests(tool.peer.wire(), loader_from), 0u) << "the loader keeps the node ID it was handed";

    ASSERT_EQ(runner().run_app(runner().now() + ms(3000)).kind, sim::BootEnd::TimeLimit);
    app = tool.monitor.find(kAppNodeId);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->status.mode, kModeOperational);
    EXPECT_GE(app->restarts, 1u);
    ASSERT_TRUE(app->info_valid);
    EXPECT_EQ(app->software_version.major, 1);
    EXPECT_EQ(app->software_version.minor, 1);
    // The download takes about half a second here, less than the loader's
    // first NodeStatus: whatever node 42 said between the two applications
    // says software update.
    ASSERT_GE(tool.modes_seen.size(), 1u);
    EXPECT_EQ(tool.modes_seen.back(), kModeOperational);
    for (size_t i = 1; i + 1 < tool.modes_seen.size(); ++i) EXPECT_EQ(tool.modes_seen[i], kModeSoftwareUpdate);
}

// The same update as a user runs it: `bl_can update --node 42 FILE` on the
// chip's bus (in lockstep with the emulator, on its virtual time) while
// the example application runs. bl_can asks the application, follows the
// loader that takes over and sees the node come back operational.
TEST_P(EmulatedApplication, BlCanUpdatesARunningApplication) {
    const std::vector<uint8_t> current = read_file(CAN_NODE_IMAGE);
    const std::string next = CAN_NODE_NEXT_IMAGE;
    ASSERT_FALSE(current.empty()) << "build the chip image first: make target";
    UpdateTool monitor_only(runner());  // watches node 42 (and serves nothing)
    ASSERT_EQ(start(current).kind, sim::BootEnd::AppStarted);
    // It has run a while (the monitor tells a restart by the uptime going back).
    ASSERT_EQ(runner().run_app(runner().now() + ms(2500)).kind, sim::BootEnd::TimeLimit);

    constexpr sim::Time kBudget = ms(60000);
    sim::Runner& target = runner();
    const sim::Time until = runner().now() + kBudget;
    int rc = -1;
    std::string out;
    sim::run_with_peer(
        target,
        [&] {
            sim::BootEnd end = target.run_app(until);
            sim::ResetCause cause = sim::ResetCause::Software;
            while (sim::reset_cause_after(end.kind, &cause)) {
                end = target.boot(cause, until);
                if (end.kind == sim::BootEnd::AppStarted) end = target.run_app(until);
            }
            return end;
        },
        [&](sim::PeerApi& api) {
            bl_can::Environment env;
            env.open = [&api, &target](const bl_can::BusChoice&,
                                       std::string&) -> std::unique_ptr<canlink::FrameTransport> {
                return std::make_unique<testsupport::SimCanTransport>(api, "bl_can", target);
            };
            env.now_us = [&api] { return uint64_t(api.now() / sim::us(1)); };
            char* buf = nullptr;
            size_t len = 0;
            env.out = open_memstream(&buf, &len);
            env.err = env.out;
            std::vector<std::string> words = {"bl_can", "update", "--port", "sim", "--node", "42", next};
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            rc = bl_can::run(int(argv.size()), argv.data(), env);
            std::fclose(env.out);
            out.assign(buf, len);
            std::free(buf);
        });
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("summary command=update result=updated nodes=1 updated=42"), std::string::npos) << out;
    // bl_can is done once it hears the node operational again; the monitor's
    // GetNodeInfo to the restarted node is answered a little later.
    ASSERT_EQ(runner().run_app(runner().now() + ms(2000)).kind, sim::BootEnd::TimeLimit);
    const uavcan_peers::NodeRecord* app = monitor_only.monitor.find(kAppNodeId);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->status.mode, kModeOperational);
    ASSERT_TRUE(app->info_valid);
    EXPECT_EQ(app->software_version.minor, 1) << "the new application runs";
}

}  // namespace
