// The loader's UAVCAN node on the modelled bus, observed by scripted nodes:
// dynamic node-ID allocation, the node ID the boot decision presets, the
// acceptance rule, node info, restart, NodeStatus and the transmit pump
// while nobody acknowledges.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "board_fixture.h"
#include "bootloader/CheckFirmware.h"
#include "fdcan.h"
#include "bootloader/can.h"
#include "loader_contract.h"
#include "bootloader/can_internal.h"
#include "os/ch.h"
#include "system_timer.h"
#include "runner_fixture.h"
#include "tamp.h"
#include "tools/imagelib/imagelib.h"
#include "uavcan_test_peer.h"

namespace {

using sim::ms;
using sim::us;
using sim::Time;
using testsupport::PeerTransfer;
using testsupport::UavcanTestPeer;

constexpr uint16_t kNodeStatus = 341;
constexpr uint16_t kAllocation = 1;
constexpr uint8_t kGetNodeInfo = 1;
constexpr uint8_t kRestartNode = 5;
constexpr uint8_t kUnknownService = 2;

using loader_contract::kCanNodeBase;
using loader_contract::kStayResident;
constexpr uint8_t kAllocatorId = 10;
constexpr uint8_t kMonitorId = 11;
constexpr uint8_t kBoardId = 42;

// From reset to can_start, and from a due time to the frame on the bus.
constexpr Time kStartupSlack = ms(3);
constexpr Time kPassSlack = ms(2);
constexpr Time kTimerTick = ms(1);

struct NodeStatus {
    uint32_t uptime;
    uint8_t mode;
    uint16_t code;
};
NodeStatus decode_status(const std::vector<uint8_t>& p) {
    NodeStatus s{};
    std::memcpy(&s.uptime, p.data(), 4);
    s.mode = uint8_t((p[4] >> 3) & 7);
    s.code = uint16_t(p[5] | p[6] << 8);
    return s;
}

std::vector<uint8_t> board_uid() { return testsupport::node_unique_id(sim::dbgmcu::kDefaultUid); }

void write_handoff_record(uint8_t server, uint8_t own_node_id) {
    loader_contract::write_handoff_record(
        sim::machine().host_ptr(loader_contract::kHandoffAddress, loader_contract::kHandoffBytes), server,
        own_node_id, "fw/app.bin");
}

// The server side of dynamic allocation, as simple as the exchange allows:
// it collects the parts of one unique ID, echoes what it has, and names the
// node ID from its table once all 16 bytes are in.
struct ScriptedAllocator {
    UavcanTestPeer peer;
    std::map<std::vector<uint8_t>, uint8_t> table;
    std::vector<uint8_t> collected;
    uint8_t transfer_id = 0;
    std::vector<Time> reply_times;

    explicit ScriptedAllocator(sim::Runner& runner)
        : peer("allocator", kAllocatorId, runner) {
        peer.on_transfer = [this](UavcanTestPeer& p, const PeerTransfer& t) {
            if (t.data_type_id != kAllocation || t.source != 0 || t.payload.empty()) return;
            const bool first = t.payload[0] & 1;
            if (first) collected.clear();
            if (!first && collected.empty()) return;
            collected.insert(collected.end(), t.payload.begin() + 1, t.payload.end());
            uint8_t node_id = 0;
            if (collected.size() >= 16) node_id = table.count(collected) ? table[collected] : 0;
            std::vector<uint8_t> reply{uint8_t(node_id << 1)};
            reply.insert(reply.end(), collected.begin(), collected.end());
            const Time at = t.t + ms(1);
            p.broadcast(at, kAllocation, transfer_id++, 24, reply);
            reply_times.push_back(at);
            if (collected.size() >= 16) collected.clear();
        };
    }
};

class CanNode : public BoardTest {
protected:
    // A resident boot: `magic` in the backup register, the image named.
    sim::BootEnd boot(Time limit, uint32_t magic = kStayResident, const char* image = "blank",
                      sim::ResetCause cause = sim::ResetCause::Software) {
        testsupport::write_app_image(imagelib::fixture(image, board_config::kBoardType).image);
        sim::tamp_set_backup(0, magic);
        return m().boot(cause, m().now() + limit);
    }
};

TEST_F(CanNode, RandomSequenceFromTheFixedSeeds) {
    m().fresh_firmware_statics();
    for (uint16_t expected : std::initializer_list<uint16_t>{58209, 40990, 31699, 36842}) {
        EXPECT_EQ(get_randomu16(), expected);
    }
}

// Boards that start together must not keep sending their allocation
// requests at the same moments: the delays depend on the unique ID, even
// when two IDs differ in one bit only (neighbours on a wafer).
TEST_F(CanNode, AllocationRequestTimesDependOnTheUniqueId) {
    const uint32_t* uid = sim::dbgmcu::kDefaultUid;
    std::vector<std::vector<Time>> times;
    for (uint32_t word0 : {uid[0], uid[0] ^ 1u}) {
        m().power_on_fresh();
        sim::set_unique_id(word0, uid[1], uid[2]);
        UavcanTestPeer monitor("monitor", kMonitorId, m());
        const Time start = m().now();
        boot(ms(3500));
        std::vector<Time> board_times;
        for (const PeerTransfer& t : monitor.of(kAllocation, CanardTransferTypeBroadcast)) {
            board_times.push_back(t.t - start);
        }
        ASSERT_GE(board_times.size(), 3u);
        EXPECT_GE(board_times[0], ms(600));
        EXPECT_LT(board_times[0], ms(1000) + kStartupSlack);
        times.push_back(board_times);
    }
    for (size_t i = 0; i < 3; ++i) {
        const Time apart = times[0][i] > times[1][i] ? times[0][i] - times[1][i] : times[1][i] - times[0][i];
        EXPECT_GT(apart, ms(5)) << "request " << i;
    }
}

// The same whole-board scenarios on the host runner and on the chip image.
// The chip image takes longer from reset to the CAN start (every
// instruction costs time there), so times count from the moment FDCAN1
// leaves initialization: the loader arms its first request right after.
class CanNodeOnRunners : public testsupport::RunnerTest {
protected:
    // A resident boot: the stay-resident magic in the backup register, the
    // blank image named.
    sim::BootEnd boot(Time limit) {
        runner().write_app_image(imagelib::fixture("blank", board_config::kBoardType).image);
        runner().board().tamp.set_backup(0, kStayResident);
        runner().on_reg_write([this](uint32_t addr, uint32_t value) {
            if (addr == kCccr && (value & kCccrInit) == 0 && can_started_ == sim::kNever) can_started_ = runner().now();
        });
        return runner().boot(sim::ResetCause::Software, runner().now() + limit);
    }
    // When the first boot's FDCAN1 left initialization (kNever: not yet).
    Time can_started() const { return can_started_; }

private:
    static constexpr uint32_t kCccr = sim::fdcan::kBase + sim::fdcan::CCCR, kCccrInit = 1;
    Time can_started_ = sim::kNever;
};

TEST_P(CanNodeOnRunners, AllocationFromAnAnonymousStart) {
    ScriptedAllocator allocator(runner());
    allocator.table[board_uid()] = kBoardId;
    UavcanTestPeer monitor("monitor", kMonitorId, runner());
    // Asked before and after the allocation: only the second is answered.
    monitor.request(ms(500), kBoardId, kGetNodeInfo, 3, 30, {});
    monitor.request(ms(2500), kBoardId, kGetNodeInfo, 4, 30, {});

    EXPECT_EQ(boot(ms(4500)).kind, sim::BootEnd::TimeLimit);
    const Time start = can_started();
    ASSERT_NE(start, sim::kNever) << "FDCAN1 never left initialization";

    const std::vector<PeerTransfer> requests = allocator.peer.of(kAllocation, CanardTransferTypeBroadcast);
    ASSERT_EQ(requests.size(), 3u);
    const std::vector<uint8_t> uid = board_uid();
    const struct {
        uint8_t first;
        size_t offset, bytes;
    } parts[] = {{1, 0, 6}, {0, 6, 6}, {0, 12, 4}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].source, 0);
        ASSERT_EQ(requests[i].payload.size(), 1 + parts[i].bytes);
        EXPECT_EQ(requests[i].payload[0], parts[i].first);
        EXPECT_TRUE(std::equal(requests[i].payload.begin() + 1, requests[i].payload.end(),
                               uid.begin() + long(parts[i].offset)));
        if (i == 0) {
            // The delay is armed in whole milliseconds of the system timer.
            EXPECT_GE(requests[0].t - start, ms(600) - kTimerTick);
            EXPECT_LT(requests[0].t - start, ms(1000) + kPassSlack);
        } else {
            const Time after_reply = requests[i].t - allocator.reply_times[i - 1];
            EXPECT_LT(after_reply, ms(400) + kPassSlack);
        }
    }

    const Time adopted = allocator.reply_times.at(2);
    const std::vector<PeerTransfer> status = monitor.of(kNodeStatus, CanardTransferTypeBroadcast);
    ASSERT_GE(status.size(), 2u);
    EXPECT_GT(status[0].t, adopted);
    EXPECT_LT(status[0].t, adopted + ms(1000) + kPassSlack);
    for (size_t i = 0; i < status.size(); ++i) {
        EXPECT_EQ(status[i].source, kBoardId);
        const NodeStatus s = decode_status(status[i].payload);
        EXPECT_EQ(s.mode, 2);
        EXPECT_EQ(s.code, NoDescriptor);
        if (i > 0) {
            EXPECT_GE(status[i].t - status[i - 1].t, ms(1000) - kPassSlack);
            EXPECT_LT(status[i].t - status[i - 1].t, ms(1000) + kPassSlack);
        }
    }
    const std::vector<PeerTransfer> info = monitor.of(kGetNodeInfo, CanardTransferTypeResponse);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].transfer_id, 4);
    // Nothing more once the ID is set.
    EXPECT_EQ(allocator.peer.of(kAllocation, CanardTransferTypeBroadcast).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Runners, CanNodeOnRunners, testsupport::kRunners, testsupport::runner_test_name);

TEST_F(CanNode, SecondAnonymousNodeIsAllocatedWithoutConfusion) {
    ScriptedAllocator allocator(m());
    const std::vector<uint8_t> other_uid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    allocator.table[board_uid()] = kBoardId;
    allocator.table[other_uid] = 43;

    // The other node runs the same exchange a little earlier, part by part.
    UavcanTestPeer other("other", 0, m());
    uint8_t other_id = 0, other_tid = 0;
    auto send_part = [&](Time at, size_t offset) {
        std::vector<uint8_t> p{uint8_t(offset == 0 ? 1 : 0)};
        p.insert(p.end(), other_uid.begin() + long(offset), other_uid.begin() + long(std::min<size_t>(offset + 6, 16)));
        other.broadcast(at, kAllocation, other_tid++, 24, p);
    };
    other.on_transfer = [&](UavcanTestPeer&, const PeerTransfer& t) {
        if (other_id != 0 || t.data_type_id != kAllocation || t.source == 0) return;
        const size_t len = t.payload.size() - 1;
        if (!std::equal(t.payload.begin() + 1, t.payload.end(), other_uid.begin())) return;
        if (len >= 16) {
            other_id = uint8_t(t.payload[0] >> 1);
            return;
        }
        send_part(t.t + ms(50), len);
    };
    send_part(ms(300), 0);
    UavcanTestPeer monitor("monitor", kMonitorId, m());

    EXPECT_EQ(boot(ms(4000)).kind, sim::BootEnd::TimeLimit);
    EXPECT_EQ(other_id, 43);
    const std::vector<PeerTransfer> status = monitor.of(kNodeStatus, CanardTransferTypeBroadcast);
    ASSERT_FALSE(status.empty());
    for (const PeerTransfer& t : status) EXPECT_EQ(t.source, kBoardId);
}

// One answer of an allocator to the board's first request, and the two
// requests that follow: the next one as the answer makes it, and, as nobody
// answers that one, a first part again 600..999 ms after it.
TEST_F(CanNode, AllocationRequestsAfterEachKindOfAnswer) {
    const std::vector<uint8_t> uid = board_uid();
    auto echo = [&](uint8_t node_id, size_t n) {
        std::vector<uint8_t> p{uint8_t(node_id << 1)};
        p.insert(p.end(), uid.begin(), uid.begin() + long(n));
        return p;
    };
    auto part = [&](bool first, size_t from, size_t n) {
        std::vector<uint8_t> p{uint8_t(first ? 1 : 0)};
        p.insert(p.end(), uid.begin() + long(from), uid.begin() + long(from + n));
        return p;
    };
    std::vector<uint8_t> mismatch = echo(0, 6);
    mismatch[4] ^= 0x01;
    constexpr Time kSoon = 0, kLater = ms(600);
    const struct Row {
        const char* name;
        std::vector<uint8_t> answer;
        std::vector<uint8_t> next;
        Time next_from;  // the next request is due 0..399 ms after this
    } rows[] = {
        {"6 matching bytes", echo(0, 6), part(false, 6, 6), kSoon},
        {"15 matching bytes", echo(0, 15), part(false, 15, 1), kSoon},
        {"no bytes: a match of length 0", echo(0, 0), part(true, 0, 6), kSoon},
        {"a byte differs", mismatch, part(true, 0, 6), kLater},
        {"all 16 bytes with node ID 0: not taken", echo(0, 16), part(true, 0, 6), kLater},
    };
    constexpr Time kSpread = ms(400);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m().power_on_fresh();
        UavcanTestPeer allocator("allocator", kAllocatorId, m());
        allocator.on_transfer = [&](UavcanTestPeer& p, const PeerTransfer& t) {
            if (t.data_type_id == kAllocation && t.source == 0 && p.wire().sent_times().empty()) {
                p.broadcast(t.t + ms(1), kAllocation, 0, 24, row.answer);
            }
        };
        boot(ms(4000));

        const std::vector<PeerTransfer> requests = allocator.of(kAllocation, CanardTransferTypeBroadcast);
        ASSERT_GE(requests.size(), 3u);
        ASSERT_FALSE(allocator.wire().sent_times().empty());
        const Time answered = allocator.wire().sent_times().back();
        EXPECT_EQ(requests[1].payload, row.next);
        EXPECT_GE(requests[1].t - answered + kTimerTick, row.next_from);
        EXPECT_LT(requests[1].t - answered, row.next_from + kSpread + kPassSlack);
        EXPECT_EQ(requests[2].payload, part(true, 0, 6));
        EXPECT_GE(requests[2].t - requests[1].t, kLater - kTimerTick);
        EXPECT_LT(requests[2].t - requests[1].t, kLater + kSpread + kPassSlack);
        EXPECT_TRUE(allocator.of(kNodeStatus, CanardTransferTypeBroadcast).empty()) << "the board stays anonymous";
    }
}

// What the boot decision hands the node: a preset node ID (no allocation,
// NodeStatus from the first second on) or none (allocation runs).
TEST_F(CanNode, NodeIdFromTheBootDecision) {
    const struct Row {
        const char* name;
        bool watchdog;
        uint32_t magic;
        int handoff_node_id;  // -1: no hand-off record
        uint8_t node_id;      // 0: anonymous
        uint8_t mode;
        uint16_t code;
    } rows[] = {
        {"boot magic CAN node 42", false, kCanNodeBase + 42, -1, 42, 2, NoDescriptor},
        {"boot magic CAN node 127", false, kCanNodeBase + 127, -1, 127, 2, NoDescriptor},
        {"boot magic CAN node 0", false, kCanNodeBase, -1, 0, 2, NoDescriptor},
        {"boot magic CAN node 128", false, kCanNodeBase + 128, -1, 0, 2, NoDescriptor},
        {"boot magic CAN node 255", false, kCanNodeBase + 255, -1, 0, 2, NoDescriptor},
        // A watchdog reset decides before the magic is looked at.
        {"watchdog, boot magic CAN node 5", true, kCanNodeBase + 5, -1, 0, 2, 15},
        {"hand-off record replaces the preset", false, kCanNodeBase + 7, 42, 42, 3, NoDescriptor},
        {"hand-off record after a watchdog reset", true, 0, 42, 42, 3, 15},
        {"hand-off record without a node ID", false, kCanNodeBase + 7, 0, 0, 3, NoDescriptor},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m().power_on_fresh();
        UavcanTestPeer monitor("monitor", kMonitorId, m());
        if (row.handoff_node_id >= 0) write_handoff_record(kAllocatorId, uint8_t(row.handoff_node_id));
        const Time start = m().now();
        boot(ms(2600), row.magic, "blank", row.watchdog ? sim::ResetCause::Watchdog : sim::ResetCause::Software);

        const std::vector<PeerTransfer> requests = monitor.of(kAllocation, CanardTransferTypeBroadcast);
        const std::vector<PeerTransfer> status = monitor.of(kNodeStatus, CanardTransferTypeBroadcast);
        if (row.node_id == 0) {
            EXPECT_TRUE(status.empty());
            ASSERT_FALSE(requests.empty());
            EXPECT_LT(requests[0].t - start, ms(1000) + kStartupSlack);
            continue;
        }
        EXPECT_TRUE(requests.empty());
        ASSERT_EQ(status.size(), 2u);
        EXPECT_LT(status[0].t - start, ms(1000) + kStartupSlack);
        for (const PeerTransfer& t : status) {
            EXPECT_EQ(t.source, row.node_id);
            const NodeStatus s = decode_status(t.payload);
            EXPECT_EQ(s.mode, row.mode);
            EXPECT_EQ(s.code, row.code);
        }
        EXPECT_EQ(decode_status(status[1].payload).uptime, 2u);
    }
}

// With a node ID, only requests of the served services addressed to it
// (and file.Read responses) get through; nothing else draws an answer.
TEST_F(CanNode, AcceptanceRule) {
    UavcanTestPeer monitor("monitor", kMonitorId, m());
    std::vector<uint8_t> echo{uint8_t(50 << 1)};
    const std::vector<uint8_t> uid = board_uid();
    echo.insert(echo.end(), uid.begin(), uid.begin() + 6);
    const Time t0 = ms(100);
    monitor.request(t0, kBoardId + 1, kGetNodeInfo, 1, 30, {});        // another node's
    monitor.request(t0 + ms(10), kBoardId, kUnknownService, 2, 30, {});  // a service not served
    monitor.respond(t0 + ms(20), kBoardId, kGetNodeInfo, 3, 30, {});   // a response nobody asked for
    monitor.broadcast(t0 + ms(30), kAllocation, 4, 24, echo);          // an allocation once the ID is set
    monitor.request(t0 + ms(40), kBoardId, kGetNodeInfo, 5, 30, {});   // the one that is answered

    boot(ms(1500), kCanNodeBase + kBoardId);
    const std::vector<PeerTransfer> all = monitor.transfers;
    std::vector<PeerTransfer> answers;
    for (const PeerTransfer& t : all) {
        if (t.data_type_id != kNodeStatus) answers.push_back(t);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].transfer_id, 5);
    for (const PeerTransfer& t : monitor.of(kNodeStatus, CanardTransferTypeBroadcast)) EXPECT_EQ(t.source, kBoardId);
}

// A transfer is served by its kind as well as its type: a message or a
// response that shares a data type ID with a served request draws nothing.
TEST_F(CanNode, TransfersAreServedByKindAndType) {
    // An allocator's Allocation message, accepted while the board was still
    // anonymous, that completes after the board adopted its ID: it is not a
    // GetNodeInfo request (same data type ID 1), so its sender gets no
    // answer.
    {
        SCOPED_TRACE("Allocation completing after the adoption");
        m().power_on_fresh();
        ScriptedAllocator allocator(m());
        allocator.table[board_uid()] = kBoardId;
        UavcanTestPeer other("allocator B", 12, m());
        std::vector<uint8_t> other_reply{uint8_t(50 << 1)};
        for (uint8_t i = 0; i < 16; ++i) other_reply.push_back(uint8_t(0xA0 + i));
        const auto allocate = allocator.peer.on_transfer;
        allocator.peer.on_transfer = [&](UavcanTestPeer& p, const PeerTransfer& t) {
            allocate(p, t);
            // The last part: its three-frame answer overtakes the other
            // allocator's (lower priority) message after that one's start.
            if (t.data_type_id == kAllocation && t.source == 0 && t.payload.size() == 5) {
                other.broadcast(allocator.reply_times.back() - us(200), kAllocation, 0, 30, other_reply);
            }
        };
        UavcanTestPeer monitor("monitor", kMonitorId, m());
        boot(ms(4000));
        ASSERT_EQ(other.wire().sent_times().size(), 3u) << "the other allocator's message went out";
        const std::vector<PeerTransfer> status = monitor.of(kNodeStatus, CanardTransferTypeBroadcast);
        ASSERT_FALSE(status.empty()) << "the board adopted its ID";
        EXPECT_EQ(status[0].source, kBoardId);
        EXPECT_TRUE(other.of(kGetNodeInfo, CanardTransferTypeResponse).empty());
    }
    // A RestartNode response addressed to the board (service frame, request
    // bit clear) is not a restart request.
    {
        SCOPED_TRACE("RestartNode response");
        m().power_on_fresh();
        UavcanTestPeer stranger("stranger", 64, m());
        stranger.respond(ms(1200), kBoardId, kRestartNode, 9, 3, {0x01});
        const sim::BootEnd end = boot(ms(2500), kCanNodeBase + kBoardId);
        EXPECT_EQ(end.kind, sim::BootEnd::TimeLimit) << sim::end_name(end.kind);
        EXPECT_EQ(stranger.of(kNodeStatus, CanardTransferTypeBroadcast).size(), 2u);
    }
}

TEST_F(CanNode, GetNodeInfoAnswersWithItsIdentity) {
    UavcanTestPeer monitor("monitor", kMonitorId, m());
    monitor.request(ms(1500), kBoardId, kGetNodeInfo, 7, 30, {});
    boot(ms(1600), kCanNodeBase + kBoardId);

    const std::vector<PeerTransfer> info = monitor.of(kGetNodeInfo, CanardTransferTypeResponse);
    ASSERT_EQ(info.size(), 1u);
    const PeerTransfer& r = info[0];
    EXPECT_EQ(r.source, kBoardId);
    EXPECT_EQ(r.transfer_id, 7);
    EXPECT_EQ(r.priority, 30);
    ASSERT_EQ(r.payload.size(), 60u);
    const NodeStatus s = decode_status(r.payload);
    EXPECT_EQ(s.uptime, 1u);
    EXPECT_EQ(s.mode, 2);
    EXPECT_EQ(s.code, NoDescriptor);
    EXPECT_EQ(r.payload[7], 2);   // software version 2.0, no optional field
    EXPECT_EQ(r.payload[8], 0);
    EXPECT_EQ(r.payload[9], 0);
    EXPECT_EQ(r.payload[22], board_config::kBoardType >> 8);
    EXPECT_EQ(r.payload[23], board_config::kBoardType & 0xFF);
    EXPECT_TRUE(std::equal(r.payload.begin() + 24, r.payload.begin() + 40, board_uid().begin()));
    EXPECT_EQ(r.payload[40], 0);  // no certificate
    EXPECT_EQ(std::string(r.payload.begin() + 41, r.payload.end()), board_config::kNodeName);

    // 60 bytes and the transfer CRC: nine frames, each with the request's priority.
    size_t frames = 0;
    for (const sim::CanPeer::Received& f : monitor.frames()) {
        const bool service_response = (f.frame.id >> 7 & 1) && !(f.frame.id >> 15 & 1);
        if (!service_response || (f.frame.id >> 16 & 0xFF) != kGetNodeInfo) continue;
        ++frames;
        EXPECT_EQ(f.frame.id >> 24, 30u);
        EXPECT_EQ(f.frame.id & 0x7F, kBoardId);
    }
    EXPECT_EQ(frames, 9u);
}

// Every frame the node receives, wanted or not, inverts the status LED on
// top of its blinking.
TEST_F(CanNode, EveryReceivedFrameTogglesTheLed) {
    UavcanTestPeer monitor("monitor", kMonitorId, m());
    const Time t0 = ms(1201);
    for (uint8_t i = 0; i < 5; ++i) monitor.broadcast(t0 + ms(i), kNodeStatus, i, 24, {0, 0, 0, 0, 0, 0, 0});
    boot(ms(1300), kStayResident, "valid-form-a");
    size_t changes = 0;
    for (const sim::Event& e : m().timeline) {
        if (e.name == "led" && e.t >= t0 && e.t < t0 + ms(5)) ++changes;
    }
    // The blinking itself changes the LED at most once in those 5 ms.
    EXPECT_GE(changes, 5u);
    EXPECT_LE(changes, 6u);
}

TEST_F(CanNode, RestartNodeResetsWithoutAnswer) {
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
    } rows[] = {
        {"with the magic number", {0x1E, 0x1B, 0x55, 0xCE, 0xAC}},
        {"empty", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m().power_on_fresh();
        UavcanTestPeer monitor("monitor", kMonitorId, m());
        monitor.request(ms(1200), kBoardId, kRestartNode, 9, 30, row.payload);
        const sim::BootEnd end = boot(ms(3000), kCanNodeBase + kBoardId);
        EXPECT_EQ(end.kind, sim::BootEnd::ResetRequested) << sim::end_name(end.kind);
        EXPECT_LT(end.t, ms(1200) + kPassSlack);
        EXPECT_TRUE(monitor.of(kRestartNode, CanardTransferTypeResponse).empty());
    }
}

// Alone on the bus nobody acknowledges: the interface takes three frames and
// then refuses. Eight refusals in a row only count; from the ninth pass on
// each refusal drops a queued frame. What reaches a node that joins later
// shows how many frames the pump still held.
TEST_F(CanNode, TransmitPumpDropsFramesWhileNobodyAcknowledges) {
    const struct {
        const char* name;
        Time rejoin_after;
        bool all_arrive;  // all nine frames of a GetNodeInfo response
    } rows[] = {
        {"back within eight passes: nothing dropped", us(600), true},
        {"back later: the queued frames were dropped", ms(30), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m().power_on_fresh();
        UavcanTestPeer monitor("monitor", kMonitorId, m());
        const Time asked = ms(1300);
        monitor.request(asked, kBoardId, kGetNodeInfo, 7, 30, {});
        size_t frames = 0;
        bool left = false;
        monitor.wire().on_frame = [&](sim::CanPeer&, const sim::CanPeer::Received& f) {
            if ((f.frame.id >> 16 & 0xFF) == kGetNodeInfo && (f.frame.id >> 7 & 1)) ++frames;
        };
        testsupport::TimedAction leaver([&](Time now) {
            if (!left) {
                monitor.detach();
                left = true;
                leaver.at = now + row.rejoin_after;
            } else {
                monitor.attach();
            }
        }, m());
        // Leave as soon as the request is out, before the answer starts.
        leaver.at = asked + us(100);
        boot(ms(1500), kCanNodeBase + kBoardId);
        EXPECT_TRUE(left);
        if (row.all_arrive) {
            EXPECT_EQ(frames, 9u);
        } else {
            // The controller's three Tx buffers (and any it freed meanwhile)
            // still go out; the rest of the transfer is gone.
            EXPECT_GE(frames, 3u);
            EXPECT_LE(frames, 4u);
        }
    }
}

// NodeStatus is due every 1000 ms of uptime: each one leaves within a pass
// of its second, so the times never drift.
TEST_F(CanNode, NodeStatusEveryThousandMilliseconds) {
    UavcanTestPeer monitor("monitor", kMonitorId, m());
    boot(ms(10500), kCanNodeBase + kBoardId);
    const std::vector<PeerTransfer> status = monitor.of(kNodeStatus, CanardTransferTypeBroadcast);
    ASSERT_EQ(status.size(), 10u);
    for (size_t k = 0; k < status.size(); ++k) {
        const Time due = ms(1000) * (k + 1);
        EXPECT_GE(status[k].t, due) << k;
        EXPECT_LT(status[k].t, due + kPassSlack) << k;
    }
}

// The transmit pump driven directly, alone on the bus: nobody acknowledges,
// so the controller takes three frames and then refuses every one.
class TransmitPump : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        m().fresh_firmware_statics();
        ASSERT_EQ(run([] {
                      testsupport::start_system_timer();
                      can_set_node_id(kBoardId);
                      can_start();
                  }).kind,
                  sim::BootEnd::Returned);
    }
    // Queues a NodeStatus-typed broadcast of `bytes` bytes.
    void queue(uint16_t bytes) {
        const uint8_t payload[32] = {};
        int16_t frames = 0;
        run([&] { frames = canardBroadcast(&can_canard(), 0, kNodeStatus, &tid_, 24, payload, bytes); });
        ASSERT_GT(frames, 0);
    }
    void pump(int passes) {
        run([passes] {
            for (int i = 0; i < passes; ++i) processTx();
        });
    }
    static uint16_t queued() { return can_canard().tx_blocks; }
    static uint32_t pending_in_controller() {
        return sim::machine().board().fdcan1.registers().read(sim::fdcan::TXBRP, sim::Width::Word);
    }

private:
    uint8_t tid_ = 0;
};

// Eight refusals in a row only count; the ninth gives up the head frame and
// the rest of its transfer with it, the tenth the next transfer.
TEST_F(TransmitPump, NinthRefusalInARowDropsTheHeadTransfer) {
    for (int i = 0; i < 3; ++i) queue(1);  // into the controller's three buffers
    queue(20);                             // four frames
    queue(1);
    pump(1);
    EXPECT_EQ(pending_in_controller(), 7u);
    EXPECT_EQ(queued(), 5);
    pump(7);
    EXPECT_EQ(queued(), 5) << "dropped before the ninth refusal";
    pump(1);
    EXPECT_EQ(queued(), 1) << "the ninth refusal drops the whole four-frame transfer";
    pump(1);
    EXPECT_EQ(queued(), 0);
}

// A frame the driver discards at its deadline takes the rest of its
// transfer along: none of it reaches the controller afterwards.
TEST_F(TransmitPump, FrameDiscardedAtItsDeadlineTakesTheRestOfItsTransfer) {
    queue(30);  // five frames: three go to the controller, two wait
    pump(1);
    ASSERT_EQ(queued(), 2);
    run([] { chThdSleep(1100000); });
    run([] { can_update(); });  // the interface discards the three at its select
    run([] { can_update(); });
    // Only the NodeStatus of the once-a-second step went to the controller.
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(__builtin_popcount(pending_in_controller()), 1)
        << "the transfer's last frames were handed over without its first";
}

}  // namespace
