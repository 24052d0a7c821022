// The node's own traffic under load from the rest of the bus: NodeStatus,
// node-info answers and the download's reads must keep flowing while the
// download's long reads fill the transmit side, while a peer polls node info
// as fast as it likes, and while other nodes leave transfers unfinished
// (first frames from every source, renewed all the time); and a download
// must survive a bus-off. Judged from outside: the gaps between the board's
// NodeStatus and node-info answers on the bus, and whether the image
// starts. The figures of each run (pool peak, gaps, download time) are
// printed for the benchmarks page.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "board_fixture.h"
#include "bootloader/can_internal.h"
#include "bus_peer_node.h"
#include "loader_contract.h"
#include "node_can_stats.h"
#include "row_name.h"
#include "tamp.h"
#include "tools/imagelib/imagelib.h"
#include "tools/uavcan_peers/begin_firmware_update_client.h"
#include "tools/uavcan_peers/file_server.h"
#include "uavcan_test_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ms;
using sim::Time;
using testsupport::PeerTransfer;
using testsupport::TimedAction;
using testsupport::UavcanTestPeer;

constexpr uint8_t kBoardId = 42;
constexpr uint8_t kServerId = 10;
constexpr uint8_t kMonitorId = 11;
constexpr uint8_t kPollerId = 12;
using loader_contract::kCanNodeBase;
constexpr uint16_t kNodeStatus = 341;
constexpr uint8_t kGetNodeInfo = 1;
constexpr uint8_t kBeginFirmwareUpdate = 40;
constexpr uint8_t kFileRead = 48;
constexpr Time kAskAt = ms(50);
// NodeStatus is due every second; it may wait behind the frames queued
// before it (at most the transmit share of the pool, ~14 ms of bus time).
constexpr Time kStatusPeriod = ms(1000);
constexpr Time kQueueSlack = ms(30);
// A poller asking every 5-54 ms hears an answer at least this often: two of
// its intervals (a request may be lost in the driver's receive queue while
// a flood arrives during a flash erase) and the wait behind queued frames.
constexpr Time kAnswerGapMax = ms(150);

// A path of exactly `length` characters.
std::string long_path(size_t length) {
    std::string p = "fw/";
    p.append(length - p.size() - 4, 'p');
    return p + ".bin";
}

Bytes make_image(uint32_t length) {
    return testsupport::board_image(length, 0x201);
}

// Sends GetNodeInfo to the board at pseudo-random intervals of 5-54 ms and
// keeps when it asked.
struct InfoPoller {
    UavcanTestPeer peer{"poller", kPollerId, sim::machine()};
    std::vector<Time> asked;
    uint32_t random = 12345;
    uint8_t tid = 0;
    TimedAction tick{[this](Time now) {
        peer.request(now, kBoardId, kGetNodeInfo, tid++ & 31, 30, {});
        asked.push_back(now);
        random = random * 1103515245u + 12345u;
        tick.at = now + ms(5 + (random >> 16) % 50);
    }, sim::machine()};
    explicit InfoPoller(Time from) { tick.at = from; }

    // The longest stretch without an answer while it kept asking, from its
    // first request to the end of the run.
    Time answer_gap(Time until) const {
        Time last = asked.empty() ? until : asked.front(), worst = 0;
        for (const PeerTransfer& a : peer.of(kGetNodeInfo, CanardTransferTypeResponse)) {
            worst = std::max(worst, a.t - last);
            last = a.t;
        }
        return std::max(worst, until - last);
    }
    // Requests with no answer of their transfer ID (the IDs repeat every 32).
    size_t unanswered() const {
        return asked.size() - std::min(asked.size(), peer.of(kGetNodeInfo, CanardTransferTypeResponse).size());
    }
};

// Other nodes that start transfers to the board and never finish them:
// every `period`, a first frame (start bit, no end bit) of a
// BeginFirmwareUpdate request and of a file.Read response from each node
// ID but the board's and the test peers', each with a new transfer ID.
struct UnfinishedSenders {
    sim::CanPeer wire{sim::machine(), "unfinished", 1000000};
    Time period;
    uint8_t round = 0;
    TimedAction tick{[this](Time now) { send_round(now); }, sim::machine()};
    UnfinishedSenders(Time from, Time every) : period(every) {
        sim::machine().can_bus().attach(&wire);
        tick.at = from;
    }
    ~UnfinishedSenders() { sim::machine().can_bus().detach(&wire); }
    void send_round(Time now) {
        for (uint8_t source = 1; source <= 127; ++source) {
            if (source == kBoardId || source == kServerId || source == kMonitorId || source == kPollerId) continue;
            send_first_frame(now, kBeginFirmwareUpdate, true, source);
            send_first_frame(now, kFileRead, false, source);
        }
        ++round;
        tick.at = now + period;
    }
    void send_first_frame(Time now, uint8_t service, bool request, uint8_t source) {
        sim::CanWireFrame f;
        f.extended = true;
        f.id = 30u << 24 | uint32_t(service) << 16 | (request ? 1u << 15 : 0u) | uint32_t(kBoardId) << 8 | 1u << 7 |
               source;
        f.dlc = 8;
        for (uint8_t i = 0; i < 7; ++i) f.data[i] = uint8_t(source + i);
        f.data[7] = uint8_t(0x80 | (round & 31));
        wire.send_at(now, f);
    }
};

struct Figures {
    Time status_gap = 0;    // longest time between two NodeStatus (or from the first due one)
    Time status_burst = 0;  // shortest time between two NodeStatus
    Time download = 0;      // BeginFirmwareUpdate to the image start; 0 when it did not start
    uint16_t pool_peak = 0;
};

Figures status_figures(const UavcanTestPeer& monitor, Time from, Time until) {
    Figures f;
    f.status_burst = sim::kNever;
    Time last = from;
    for (const PeerTransfer& t : monitor.of(kNodeStatus, CanardTransferTypeBroadcast)) {
        if (t.source != kBoardId || t.t < from || t.t > until) continue;
        f.status_gap = std::max(f.status_gap, t.t - last);
        if (last != from) f.status_burst = std::min(f.status_burst, t.t - last);
        last = t.t;
    }
    f.status_gap = std::max(f.status_gap, until - last);
    f.pool_peak = can_canard().pool_peak;
    return f;
}

void print(const char* what, const Figures& f, const InfoPoller* poller = nullptr, Time until = 0) {
    std::printf("[figures] %s: pool peak %u/%u, NodeStatus gap max %.1f ms min %.1f ms, download %.3f s",
                what, f.pool_peak, can_canard().pool_capacity, double(f.status_gap) / 1e6,
                f.status_burst == sim::kNever ? 0.0 : double(f.status_burst) / 1e6, double(f.download) / 1e9);
    const ChibiOS::CanDriverStats st = testsupport::node_can_stats();
    std::printf(", rx overrun %u lost %u", st.rx_queue_overrun, st.rx_fifo_lost);
    if (poller != nullptr) {
        std::printf(", GetNodeInfo asked %zu, unanswered %zu, longest without answer %.1f ms",
                    poller->asked.size(), poller->unanswered(), double(poller->answer_gap(until)) / 1e6);
    }
    std::printf("\n");
}

struct TrafficRow {
    const char* name;
    bool download;    // of a 100 KiB image under a 200-character path
    bool poller;      // a peer asks for node info every 5-54 ms
    bool unfinished;  // 123 other nodes leave transfers unfinished
};

class CanBoard : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        host = std::make_unique<testsupport::BusPeerNode>("host", kServerId, m());
        host->node().attach(&files);
        host->node().attach(&begin);
        host->set_latency(ms(1), ms(3));
        monitor = std::make_unique<UavcanTestPeer>("monitor", kMonitorId, m());
    }
    void TearDown() override {
        monitor.reset();
        host.reset();
    }

    // Resident with node ID 42; when `path` is not empty the host asks at
    // kAskAt for an image of `length` bytes under it. Runs until `limit`
    // or the image starts.
    Figures run_board(Time limit, const std::string& path = {}, uint32_t length = 0) {
        testsupport::write_app_image({});
        sim::tamp_set_backup(0, kCanNodeBase + kBoardId);
        Bytes image;
        if (!path.empty()) {
            image = make_image(length);
            files.add_image(path, image);
            ask.at = kAskAt;
            ask_path = path;
        }
        const sim::BootEnd end = m().boot(sim::ResetCause::Software, m().now() + limit);
        const Time until = end.kind == sim::BootEnd::AppStarted ? end.t : m().now();
        // NodeStatus is due from the first second of uptime on.
        Figures f = status_figures(*monitor, kStatusPeriod, until);
        if (end.kind == sim::BootEnd::AppStarted) f.download = end.t - kAskAt;
        ended = until;
        return f;
    }

    std::unique_ptr<testsupport::BusPeerNode> host;
    uavcan_peers::FileServer files;
    uavcan_peers::BeginFirmwareUpdateClient begin;
    std::unique_ptr<UavcanTestPeer> monitor;
    std::string ask_path;
    TimedAction ask{[this](Time) { begin.call(host->node(), kBoardId, 0, ask_path); }, m()};
    Time ended = 0;
};

class CanTraffic : public CanBoard, public ::testing::WithParamInterface<TrafficRow> {};

// The download's reads fill 30 frames each (a 200-character path) and a
// prompt server keeps them coming, so the transmit queue is never empty;
// the unfinished transfers, renewed every 100 ms, would fill the pool.
TEST_P(CanTraffic, NodeStatusAndAnswersKeepFlowing) {
    const TrafficRow& row = GetParam();
    std::unique_ptr<InfoPoller> poller;
    if (row.poller) poller = std::make_unique<InfoPoller>(ms(20));
    std::unique_ptr<UnfinishedSenders> others;
    if (row.unfinished) others = std::make_unique<UnfinishedSenders>(ms(10), ms(100));
    const Figures f = row.download ? run_board(ms(60000), long_path(200), 100 * 1024) : run_board(ms(6000));
    print(row.name, f, poller.get(), ended);
    if (row.download) {
        EXPECT_GT(f.download, 0) << "the image did not start";
    }
    EXPECT_LE(f.status_gap, kStatusPeriod + kQueueSlack);
    EXPECT_GE(f.status_burst, kStatusPeriod - kQueueSlack) << "stale NodeStatus sent in a burst";
    if (poller) {
        EXPECT_LE(poller->answer_gap(ended), kAnswerGapMax);
    }
}

const TrafficRow kTrafficRows[] = {
    {"clean download", true, false, false},
    {"download and poller", true, true, false},
    {"resident, poller and unfinished transfers", false, true, true},
    {"download, poller and unfinished transfers", true, true, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, CanTraffic, ::testing::ValuesIn(kTrafficRows), testsupport::row_test_name<TrafficRow>);

// Errors on the wire drive FDCAN1 bus-off in the middle of a download: the
// next service pass restarts it from select, the reads resume and the
// image starts.
TEST_F(CanBoard, DownloadCompletesThroughABusOff) {
    TimedAction errors([](Time) { sim::machine().can_bus().corrupt_from(&sim::machine().board().fdcan1, 32); }, m());
    errors.at = kAskAt + ms(300);
    const Bytes image = make_image(30 * 1024);
    const Figures f = run_board(ms(30000), "fw/app.bin", 30 * 1024);
    EXPECT_GE(sim::machine().board().fdcan1.stats().bus_off_entries, 1u);
    EXPECT_GE(testsupport::node_can_stats().busoff_restarts, 1u);
    ASSERT_GT(f.download, 0) << "the image did not start";
    EXPECT_EQ(Bytes(m().flash() + 0x9000, m().flash() + 0x9000 + image.size()), image);
}

}  // namespace
