// The CAN firmware download on the modelled board, driven by host peers on
// the modelled bus (a file server, a BeginFirmwareUpdate caller, a monitor,
// an allocator) and judged from outside: what the board puts on the bus,
// what reaches its flash and in which order, and whether the image starts.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "board_fixture.h"
#include "bootloader/CheckFirmware.h"
#include "bootloader/can_internal.h"
#include "bus_peer_node.h"
#include "hal_chibios/CANFDIface.h"
#include "flash_ctrl.h"
#include "loader_contract.h"
#include "lockstep.h"
#include "node_can_stats.h"
#include "row_name.h"
#include "runner_fixture.h"
#include "tamp.h"
#include "tools/imagelib/imagelib.h"
#include "tools/uavcan_peers/begin_firmware_update_client.h"
#include "tools/uavcan_peers/file_server.h"
#include "tools/uavcan_peers/node_id_allocator.h"
#include "tools/uavcan_peers/node_monitor.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ms;
using sim::Time;
using testsupport::BusPeerFaults;
using testsupport::BusPeerNode;
using testsupport::TimedAction;

constexpr uint8_t kBoardId = 42;
constexpr uint8_t kServerId = 10;
constexpr uint8_t kOtherId = 20;
using loader_contract::kCanNodeBase;
using loader_contract::kHandoffAddress;
using loader_contract::kHandoffBytes;
constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kAppBytes = 0x37000;
constexpr uint32_t kLoaderBytes = 0x9000;
constexpr uint32_t kSectorBytes = 2048;
constexpr uint8_t kModeMaintenance = 2;
constexpr uint8_t kModeUpdate = 3;
constexpr uint16_t kStatusFlashWriteFailed = 17;
constexpr uint16_t kStatusFileReadError = 18;
constexpr uint8_t kFileReadId = 48;
const char* const kPath = "fw/app.bin";
constexpr uint32_t kBlockBytes = 256;

// When the host asks, after the loader is up.
constexpr Time kAskAt = ms(50);
constexpr Time kLimit = ms(60000);

Bytes make_image(uint32_t length, uint32_t descriptor_at = 0x80) {
    imagelib::ImageRecipe recipe;
    recipe.length = length;
    recipe.descriptor_at = descriptor_at;
    recipe.board_type = board_config::kBoardType;
    recipe.entry = imagelib::kAppBase + 0x201;
    return imagelib::build_image(recipe);
}

// An image whose every word past the first KiB holds its own offset: a
// block written at another block's place shows (the usual body repeats
// every 64 bytes).
Bytes make_image_of_unique_blocks(uint32_t length) {
    Bytes image = make_image(length);
    for (uint32_t at = 1024; at + 4 <= length; at += 4) imagelib::put32(image, at, at);
    if (imagelib::stamp(image, board_config::kBoardType) != imagelib::StampError::None) return {};
    return image;
}

Bytes flash_bytes(sim::Board& board, uint32_t offset, size_t n) {
    const uint8_t* at = board.flash.data() + offset;
    return Bytes(at, at + n);
}
Bytes flash_bytes(uint32_t offset, size_t n) { return flash_bytes(sim::machine().board(), offset, n); }
Bytes area_bytes(sim::Board& board, size_t n) { return flash_bytes(board, kLoaderBytes, n); }
Bytes area_bytes(size_t n) { return area_bytes(sim::machine().board(), n); }

// Addresses of the double words programmed, in order.
std::vector<uint32_t> programmed(const std::vector<sim::Event>& timeline) {
    std::vector<uint32_t> out;
    for (const sim::Event& e : timeline) {
        if (e.name == "flash_program") out.push_back(uint32_t(std::stoul(e.get("addr"), nullptr, 16)));
    }
    return out;
}

size_t count_events(const std::vector<sim::Event>& timeline, const char* name) {
    return size_t(std::count_if(timeline.begin(), timeline.end(), [&](const sim::Event& e) { return e.name == name; }));
}

// From the first erase to the end of the last one (an erase is recorded as
// it starts); {0, 0} without erases.
std::pair<Time, Time> erase_span(const std::vector<sim::Event>& timeline, Time erase_time) {
    std::pair<Time, Time> span{0, 0};
    bool first = true;
    for (const sim::Event& e : timeline) {
        if (e.name != "flash_erase") continue;
        if (first) span.first = e.t;
        first = false;
        span.second = e.t + erase_time;
    }
    return span;
}

void write_handoff_record(uint8_t server, uint8_t own_node_id, const std::string& path) {
    loader_contract::write_handoff_record(sim::machine().host_ptr(kHandoffAddress, kHandoffBytes), server, own_node_id,
                                          path);
}

sim::BootEnd boot_with_handoff_record(Time limit) {
    write_handoff_record(kServerId, kBoardId, kPath);
    return sim::machine().boot(sim::ResetCause::Software, sim::machine().now() + limit);
}

// File.Read request frames the board sent to `server` (first frames only).
size_t read_requests_seen(const sim::CanPeer& wire, uint8_t server, Time from) {
    size_t n = 0;
    for (const sim::CanPeer::Received& r : wire.received()) {
        const uint32_t id = r.frame.id;
        const bool request = (id >> 7 & 1) && (id >> 15 & 1);
        const bool first = r.frame.dlc > 0 && (r.frame.data[r.frame.dlc - 1] & 0x80);
        if (r.t >= from && request && first && (id >> 16 & 0xFF) == kFileReadId && (id >> 8 & 0x7F) == server &&
            (id & 0x7F) == kBoardId) {
            ++n;
        }
    }
    return n;
}

// The file.Read requests the board sent to `server`, in order: when each
// first frame left and the offset it reads (the first frame carries the
// transfer CRC, then the 40-bit offset).
struct ReadSeen {
    Time t;
    uint64_t offset;
};
std::vector<ReadSeen> reads_seen(const sim::CanPeer& wire, uint8_t server, Time from) {
    std::vector<ReadSeen> out;
    for (const sim::CanPeer::Received& r : wire.received()) {
        const uint32_t id = r.frame.id;
        const bool request = (id >> 7 & 1) && (id >> 15 & 1);
        const bool first = r.frame.dlc == 8 && (r.frame.data[7] & 0x80);
        if (r.t < from || !request || !first || (id >> 16 & 0xFF) != kFileReadId || (id >> 8 & 0x7F) != server ||
            (id & 0x7F) != kBoardId) {
            continue;
        }
        uint64_t offset = 0;
        for (int i = 4; i >= 0; --i) offset = offset << 8 | r.frame.data[2 + i];
        out.push_back({r.t, offset});
    }
    return out;
}

std::vector<uint64_t> read_offsets_seen(const sim::CanPeer& wire, uint8_t server, Time from) {
    std::vector<uint64_t> out;
    for (const ReadSeen& r : reads_seen(wire, server, from)) out.push_back(r.offset);
    return out;
}

// The host: one node holding the file server, the BeginFirmwareUpdate
// caller, a monitor of NodeStatus and an allocator.
struct Host {
    BusPeerNode peer;
    uavcan_peers::FileServer files;
    uavcan_peers::BeginFirmwareUpdateClient begin;
    uavcan_peers::NodeMonitor monitor{{false, 30, 3, uavcan_peers::NodeMonitor::kResponseTimeoutUs}};
    uavcan_peers::NodeIdAllocator allocator;
    uint8_t target = kBoardId;  // whom `ask` asks
    uint8_t named_server = 0;   // the server `ask` names (0: this node)
    std::string path = kPath;   // the file `ask` names
    TimedAction ask;

    explicit Host(sim::Runner& runner)
        : peer("host", kServerId, runner),
          ask([this](Time) { begin.call(peer.node(), target, named_server, path); }, runner) {
        peer.node().attach(&files);
        peer.node().attach(&begin);
        peer.node().attach(&monitor);
        peer.node().attach(&allocator);
        peer.set_latency(ms(1), ms(3));
    }
    const uavcan_protocol_NodeStatus* board_status() const {
        const uavcan_peers::NodeRecord* r = monitor.find(kBoardId);
        return r ? &r->status : nullptr;
    }
};

class CanDownload : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        host = std::make_unique<Host>(m());
    }
    void TearDown() override { host.reset(); }

    // A resident boot with node ID 42, the old image in place.
    sim::BootEnd boot_resident(Time limit = kLimit, const Bytes& old = {}) {
        testsupport::write_app_image(old);
        sim::tamp_set_backup(0, kCanNodeBase + kBoardId);
        return m().boot(sim::ResetCause::Software, m().now() + limit);
    }
    // Asks the board over the bus to fetch kPath at `at`.
    void ask_at(Time at) { host->ask.at = at; }

    std::unique_ptr<Host> host;
};

void expect_started(const sim::BootEnd& end, const Bytes& image, sim::Board& board = sim::machine().board()) {
    ASSERT_EQ(end.kind, sim::BootEnd::AppStarted) << sim::end_name(end.kind) << " " << end.reason;
    EXPECT_EQ(end.entry, imagelib::get32(image, 4));
    EXPECT_EQ(area_bytes(board, image.size()), image);
}

// The download scenarios that run on both runners, driven by the same host
// peers on the runner's bus. A row fixture over (row, runner).
template <typename Row>
class CanDownloadOnRunners : public testsupport::RunnerRowTest<Row> {
protected:
    void SetUp() override {
        testsupport::RunnerRowTest<Row>::SetUp();
        host = std::make_unique<Host>(this->runner());
    }
    void TearDown() override {
        host.reset();
        testsupport::RunnerRowTest<Row>::TearDown();
    }
    // A resident boot with node ID 42, the old image in place.
    sim::BootEnd boot_resident(const Bytes& old) {
        this->runner().write_app_image(old);
        this->runner().board().tamp.set_backup(0, kCanNodeBase + kBoardId);
        return this->runner().boot(sim::ResetCause::Software, this->runner().now() + kLimit);
    }
    void ask_at(Time at) { host->ask.at = at; }
    sim::Board& board() { return this->runner().board(); }

    std::unique_ptr<Host> host;
};

// Nothing reaches flash out of file order: each double word lies above the
// one before.
void expect_in_file_order(const std::vector<uint32_t>& addrs) {
    for (size_t i = 1; i < addrs.size(); ++i) {
        ASSERT_GT(addrs[i], addrs[i - 1]) << "double word " << i;
    }
}

struct WholeRow {
    const char* name;
    uint32_t length;
    uavcan_peers::FileServerFaults server;
    BusPeerFaults bus;
};

const WholeRow kWholeRows[] = {
    {"a few KiB", 5 * 1024 + 100, {}, {}},
    {"exactly 1024 bytes", 1024, {}, {}},
    {"1000 bytes", 1000, {}, {}},
    {"257 bytes", 257, {}, {}},
    {"replies out of order", 6 * 1024, {0, 0, 0, 400, 3000, 7}, {}},
    {"replies duplicated", 6 * 1024, {0, 0, 300, 0, 0, 3}, {}},
    {"frames duplicated", 6 * 1024, {}, {0, 100, 5}},
    {"1 percent of frames lost", 4 * 1024, {}, {10, 0, 11}},
    {"5 percent of frames lost", 4 * 1024, {}, {50, 0, 12}},
    {"10 percent of frames lost", 2 * 1024, {}, {100, 0, 13}},
};

class WholeDownload : public CanDownloadOnRunners<WholeRow> {};

TEST_P(WholeDownload, StartsTheImageWrittenInFileOrder) {
    const WholeRow& row = this->row();
    const Bytes image = row.length < 0x200 ? make_image(row.length, 0x40) : make_image_of_unique_blocks(row.length);
    host->files.add_image(kPath, image);
    host->files.set_faults(row.server);
    // The faults of the bus begin once the board has taken the request.
    host->begin.on_result([&](const uavcan_peers::BeginFirmwareUpdateClient::Result& r) {
        EXPECT_EQ(r.state, uavcan_peers::BeginFirmwareUpdateClient::State::Answered);
        EXPECT_EQ(r.error, 0);
        host->peer.set_faults(row.bus);
    });
    ask_at(kAskAt);
    const Bytes old = make_image(12 * 1024 + 8);
    const sim::BootEnd end = boot_resident(old);

    expect_started(end, image, board());
    const std::vector<uint32_t> addrs = programmed(runner().timeline());
    expect_in_file_order(addrs);
    ASSERT_FALSE(addrs.empty());
    EXPECT_EQ(addrs.front(), kAppBase);
    // A short last block is padded with zero bytes to whole words.
    if (row.length % 4 != 0) {
        const uint32_t pad = 4 - row.length % 4;
        EXPECT_EQ(flash_bytes(board(), kLoaderBytes + row.length, pad), Bytes(pad, 0));
    }
    // The old image's sectors were erased ahead; none beyond.
    EXPECT_EQ(count_events(runner().timeline(), "flash_erase"), size_t((old.size() + kSectorBytes - 1) / kSectorBytes));
    // The faults of the row did happen.
    if (row.bus.loss_per_mille != 0) {
        EXPECT_GT(host->peer.frames_lost(), 0u) << "no frame lost";
    }
    if (row.bus.duplicate_per_mille != 0) {
        EXPECT_GT(host->peer.frames_duplicated(), 0u) << "no frame duplicated";
    }
    if (row.server.reorder_per_mille != 0) {
        EXPECT_GT(host->files.stats().reordered, 0u) << "nothing reordered";
    }
    if (row.server.duplicate_per_mille != 0) {
        EXPECT_GT(host->files.stats().duplicated, 0u) << "nothing duplicated";
    }
}

// The first row on both runners; the rows of faults at the host peer on the
// host runner only (the same firmware, many more bus frames to emulate).
INSTANTIATE_TEST_SUITE_P(Rows, WholeDownload,
                         ::testing::Combine(::testing::ValuesIn(kWholeRows),
                                            ::testing::Values(testsupport::RunnerKind::Host)),
                         testsupport::runner_row_test_name<WholeRow>);
INSTANTIATE_TEST_SUITE_P(ChipImage, WholeDownload,
                         ::testing::Combine(::testing::Values(kWholeRows[0]),
                                            ::testing::Values(testsupport::RunnerKind::Emulator)),
                         testsupport::runner_row_test_name<WholeRow>);

// The first block's erase-ahead erases the 20 sectors of the old image in
// one go (440 ms of flash work) while the replies to the other three reads
// of the first round are on the bus: 3 x 38 frames, far more than the RX
// FIFOs' 3 elements. The FDCAN interrupts run from SRAM meanwhile and move
// every frame into the driver's queue, which holds them all (127 items);
// nothing waits for the flash and no read is asked again (the transmit
// pump also keeps its requests while the server's replies hold the bus). With the line-0
// handler taken as linked in flash it waits at its entry for each erase to
// end: frames are lost in the FIFOs and the reads they belonged to time out.
struct EraseRow {
    const char* name;
    bool rx_handler_in_flash;
};

const EraseRow kEraseRows[] = {
    {"handlers in SRAM", false},
    {"Rx handler in flash", true},
};

// The row with the handlers in SRAM runs on both runners: on the chip image
// the emulator's flash rule decides per instruction where each handler runs
// from. Moving a handler into flash (Machine::place_in_flash) and the
// driver's own statistics (node_can_stats) are hooks of the host runner:
// the other row and those checks are host-only.
class EraseWhileReceiving : public CanDownloadOnRunners<EraseRow> {
protected:
    void TearDown() override {
        if (!emulated()) m().place_in_flash(reinterpret_cast<const void*>(&Vector94), false);
        CanDownloadOnRunners<EraseRow>::TearDown();
    }
    sim::Machine& m() { return sim::machine(); }
};

TEST_P(EraseWhileReceiving, RepliesInFlightDuringTheEraseAheadAreKept) {
    const EraseRow& row = this->row();
    constexpr uint32_t kOldSectors = 20;
    constexpr uint32_t kBlocks = 8;
    // A full file.Read reply: error code, 256 data bytes and the transfer
    // CRC at 7 bytes a frame.
    constexpr uint32_t kFramesPerFullReply = (2 + 256 + 2 + 6) / 7;
    const Bytes image = make_image(kBlocks * 256 + 100);
    host->files.add_image(kPath, image);
    ask_at(kAskAt);
    if (!emulated()) m().place_in_flash(reinterpret_cast<const void*>(&Vector94), row.rx_handler_in_flash);
    const uint64_t lost_before = board().fdcan1.stats().messages_lost;
    const sim::BootEnd end = boot_resident(make_image(kOldSectors * kSectorBytes));
    const uint64_t lost = board().fdcan1.stats().messages_lost - lost_before;
    const std::vector<uint64_t> offsets = read_offsets_seen(host->peer.wire(), kServerId, kAskAt);
    const size_t asked_again = offsets.size() - std::set<uint64_t>(offsets.begin(), offsets.end()).size();

    expect_started(end, image, board());
    EXPECT_EQ(count_events(runner().timeline(), "flash_erase"), size_t(kOldSectors));
    if (!row.rx_handler_in_flash) {
        const std::pair<Time, Time> erasing = erase_span(runner().timeline(), board().flash_ctrl.erase_time());
        const std::vector<Time>& sent = host->peer.wire().sent_times();
        const auto during =
            std::count_if(sent.begin(), sent.end(), [&](Time t) { return t > erasing.first && t < erasing.second; });
        // Far more than the FIFOs hold: only handlers that ran during the
        // erase can have kept them (the first reply may start before it).
        EXPECT_GT(size_t(during), 2 * kFramesPerFullReply) << "replies were on the bus during the erase";
        EXPECT_EQ(runner().flash_waits(), 0u) << "no code waited for the flash";
        EXPECT_EQ(lost, 0u);
        EXPECT_EQ(asked_again, 0u) << "no read timed out";
        if (emulated()) return;
        const ChibiOS::CanDriverStats driver = testsupport::node_can_stats();
        EXPECT_EQ(driver.rx_queue_overrun, 0u);
        EXPECT_GE(driver.rx_queue_peak, 3 * kFramesPerFullReply) << "three replies arrived during the erase";
        EXPECT_LT(driver.rx_queue_peak, ChibiOS::CANIface::kRxQueueCapacity);
        return;
    }
    EXPECT_GT(runner().flash_waits(), 0u);
    EXPECT_GT(lost, 0u);
    EXPECT_GT(asked_again, 0u) << "reads asked again after their time-out";
}

INSTANTIATE_TEST_SUITE_P(Rows, EraseWhileReceiving,
                         ::testing::Combine(::testing::ValuesIn(kEraseRows),
                                            ::testing::Values(testsupport::RunnerKind::Host)),
                         testsupport::runner_row_test_name<EraseRow>);
INSTANTIATE_TEST_SUITE_P(ChipImage, EraseWhileReceiving,
                         ::testing::Combine(::testing::Values(kEraseRows[0]),
                                            ::testing::Values(testsupport::RunnerKind::Emulator)),
                         testsupport::runner_row_test_name<EraseRow>);

// A download that does not start an image: the board reports why and
// stays resident; rows say what the installed image keeps.
struct EndRow {
    const char* name;
    enum Fault { NoSuchFile, EmptyFile, TooLarge, FlashRefuses } fault;
    uint16_t status_code;
    bool old_image_kept;
};

const EndRow kEndRows[] = {
    {"no such file: the installed image is kept", EndRow::NoSuchFile, kStatusFileReadError, true},
    {"empty file: the installed image is kept", EndRow::EmptyFile, kStatusFileReadError, true},
    // The write position reaches the end of the area: progress is shown.
    {"image larger than the area", EndRow::TooLarge, kAppBytes / 1024 + 1, false},
    {"flash refuses a block", EndRow::FlashRefuses, kStatusFlashWriteFailed, false},
};

constexpr uint32_t kRefusedAt = kAppBase + 3000;  // a double word in the block at 2816

class EndedDownload : public CanDownload, public ::testing::WithParamInterface<EndRow> {};

TEST_P(EndedDownload, ReportsWhyAndStaysResident) {
    const EndRow& row = GetParam();
    const Bytes old = make_image(8 * 1024);
    if (row.fault == EndRow::TooLarge) host->files.add_image(kPath, Bytes(kAppBytes + 600, 0x5A));
    if (row.fault == EndRow::EmptyFile) host->files.add_image(kPath, {});
    if (row.fault == EndRow::FlashRefuses) {
        host->files.add_image(kPath, make_image(6 * 1024));
        // Both words stay erased, so every attempt programs the double word
        // again (and the read-back refuses it).
        sim::flash_ctrl().stick_bits(kRefusedAt, 0xFFFFFFFF);
        sim::flash_ctrl().stick_bits(kRefusedAt + 4, 0xFFFFFFFF);
    }
    const Bytes before = flash_bytes(0, sim::mem::kFlashSize);
    ask_at(kAskAt);
    const sim::BootEnd end = boot_resident(row.fault == EndRow::TooLarge ? ms(120000) : ms(5000), old);

    EXPECT_EQ(end.kind, sim::BootEnd::TimeLimit) << sim::end_name(end.kind);
    EXPECT_EQ(count_events(m().timeline, "app_start"), 0u);
    const uavcan_protocol_NodeStatus* status = host->board_status();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->mode, kModeMaintenance);
    EXPECT_EQ(status->vendor_specific_status_code, row.status_code);
    const Bytes after = flash_bytes(0, sim::mem::kFlashSize);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kLoaderBytes, after.begin())) << "loader area changed";
    if (row.old_image_kept) {
        EXPECT_EQ(count_events(m().timeline, "flash_erase"), 0u);
        EXPECT_EQ(area_bytes(old.size()), old);
    }
    if (row.fault == EndRow::FlashRefuses) {
        // The block is tried three times, then given up.
        const std::vector<uint32_t> addrs = programmed(m().timeline);
        EXPECT_EQ(std::count(addrs.begin(), addrs.end(), kRefusedAt), 3);
        EXPECT_LT(*std::max_element(addrs.begin(), addrs.end()), kRefusedAt + 256);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EndedDownload, ::testing::ValuesIn(kEndRows), testsupport::row_test_name<EndRow>);

// The read past the last block ends the file; an image that is whole by
// then is checked and started, however that read is answered and even when
// the write position has reached the end of the area.
TEST_F(CanDownload, WholeImageStartsWhateverEndsTheFile) {
    const struct {
        const char* name;
        uint32_t length;
        bool error_at_end;  // the read past the last block is answered with an error
    } rows[] = {
        {"an error answer to the read past a 2 KiB file", 2 * 1024, true},
        {"an image that fills the whole area", kAppBytes, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m().power_on_fresh();
        host = std::make_unique<Host>(m());
        const Bytes image = make_image(row.length);
        host->files.add_image(kPath, image);
        // Reads are answered in file order: once the last block is read the
        // file goes away, and the read past it finds none.
        bool error_answered = false;
        host->files.on_read([&](const uavcan_peers::FileReadEvent& e) {
            if (row.error_at_end && e.offset + 256 == row.length) host->files.remove(kPath);
            if (e.offset == row.length && e.error != uavcan_peers::kFileErrorOk) error_answered = true;
        });
        testsupport::write_app_image(make_image(4 * 1024));
        const sim::BootEnd end = boot_with_handoff_record(ms(30000));

        expect_started(end, image);
        EXPECT_EQ(error_answered, row.error_at_end);
    }
}

// The answer to BeginFirmwareUpdate goes at the requester's priority (30
// here), below the reads' 8: it still reaches the requester before a short
// download from a server that answers at once has started the image.
TEST_F(CanDownload, BeginFirmwareUpdateIsAnsweredBeforeAShortDownloadEnds) {
    host->peer.set_latency(0, 0);
    const Bytes image = make_image(257, 0x40);
    host->files.add_image(kPath, image);
    ask_at(kAskAt);

    expect_started(boot_resident(), image);
    EXPECT_EQ(host->begin.result().state, uavcan_peers::BeginFirmwareUpdateClient::State::Answered);
}

// A server slower than the first read time-out (510 ms): the answer to a
// read that was asked again still carries the block and is taken, its
// round trip counted from the first request, so the time-out grows to fit
// the server and the blocks are then asked once each.
TEST_F(CanDownload, SlowServerDownloadsAndTheTimeOutAdapts) {
    constexpr uint32_t kLength = 8 * 1024;
    // By this offset the estimate has taken 16 samples and is past the
    // slowest server's answer time.
    constexpr uint64_t kAdaptedFrom = 4 * 1024;
    for (const uint32_t delay_ms : {400u, 500u, 600u, 900u, 2000u}) {
        SCOPED_TRACE(std::to_string(delay_ms) + " ms an answer");
        m().power_on_fresh();
        host = std::make_unique<Host>(m());
        const Bytes image = make_image(kLength);
        host->files.add_image(kPath, image);
        uavcan_peers::FileServerFaults slow;
        slow.answer_delay_us = uint64_t(delay_ms) * 1000;
        host->files.set_faults(slow);
        ask_at(kAskAt);

        expect_started(boot_resident(), image);
        if (delay_ms < 900) continue;
        std::map<uint64_t, size_t> asked;
        for (uint64_t offset : read_offsets_seen(host->peer.wire(), kServerId, kAskAt)) ++asked[offset];
        for (auto it = asked.lower_bound(kAdaptedFrom); it != asked.end(); ++it) {
            EXPECT_EQ(it->second, 1u) << "offset " << it->first;
        }
    }
}

// A flood that wins arbitration over the board's reads but loses to the
// server's answers (answers to another node, as a busy server's to other
// boards) keeps the reads queued on the board for seconds, while the
// server answers each one it gets. A read still waiting to leave is not
// asked again: a pile of them (the transmit share holds 38, more than
// there are transfer IDs) would leave in a burst when the flood ends, and
// an answer to an old read of one block would be taken for a later block
// whose read reused its ID.
TEST_F(CanDownload, ReadsHeldOffTheBusAreNotAskedAgainWhileWaiting) {
    constexpr uint32_t kLength = 16 * 1024;
    constexpr uint64_t kFloodFrom = 4 * 1024;
    constexpr Time kFloodFor = ms(5500);
    constexpr uint8_t kAnotherBoard = kBoardId + 1;
    const Bytes image = make_image_of_unique_blocks(kLength);
    ASSERT_FALSE(image.empty());
    // Two frames a read: the transmit share holds 38 of them.
    host->path = "fw.bin";
    host->files.add_image(host->path, image);
    sim::CanWireFrame answer_to_another;  // priority 8, file.Read, response, service frame
    answer_to_another.extended = true;
    answer_to_another.id = 8u << 24 | uint32_t(kFileReadId) << 16 | uint32_t(kAnotherBoard) << 8 | 1u << 7 | kOtherId;
    answer_to_another.dlc = 1;
    answer_to_another.data[0] = 0xC0;
    sim::CanBabbler flood("flood", 1000000, answer_to_another);
    flood.set_on(false);
    m().can_bus().attach(&flood);
    Time flood_from = 0;
    host->files.on_read([&](const uavcan_peers::FileReadEvent& e) {
        if (flood_from != 0 || e.offset < kFloodFrom) return;
        flood_from = m().now();
        flood.set_on(true);
    });
    TimedAction stop(
        [&](Time now) {
            if (flood_from == 0) {
                stop.at = now + ms(1);
                return;
            }
            if (now < flood_from + kFloodFor) {
                stop.at = flood_from + kFloodFor;
                return;
            }
            flood.set_on(false);
        },
        m());
    stop.at = kAskAt;
    ask_at(kAskAt);

    const sim::BootEnd end = boot_resident();
    m().can_bus().detach(&flood);
    ASSERT_NE(flood_from, 0u);
    EXPECT_GT(flood.sent(), 10000u);
    // Each block holds its own bytes, not those of a block a slot stride away.
    const Bytes written = area_bytes(image.size());
    for (uint32_t at = 1024; at + 4 <= kLength; at += kBlockBytes) {
        EXPECT_EQ(imagelib::get32(written, at), at) << "block at " << at;
    }
    expect_started(end, image);
    std::map<uint64_t, size_t> asked;
    for (uint64_t offset : read_offsets_seen(host->peer.wire(), kServerId, kAskAt)) ++asked[offset];
    for (const auto& [offset, n] : asked) EXPECT_LE(n, 2u) << "offset " << offset;
}

// The round-trip estimate moves a tenth of the way to each sample; a
// sample counts as 25..3000 ms; the time-out stays 510 ms until the
// estimate exceeds 250.
TEST(ReadRoundTrip, EstimateAndTimeOut) {
    uint32_t estimate = 0;
    for (uint32_t expected : {10u, 19u, 27u}) {
        estimate = fw_rtt_estimate_after(estimate, 100);
        EXPECT_EQ(estimate, expected);
    }
    EXPECT_EQ(fw_rtt_estimate_after(1000, 5000), 1200u);
    EXPECT_EQ(fw_rtt_estimate_after(1000, 3000), 1200u);
    EXPECT_EQ(fw_rtt_estimate_after(100, 0), 92u);  // counted as 25
    EXPECT_EQ(fw_read_timeout_ms(0), 510u);
    EXPECT_EQ(fw_read_timeout_ms(250), 510u);
    EXPECT_EQ(fw_read_timeout_ms(251), 512u);
    EXPECT_EQ(fw_read_timeout_ms(3000), 6010u);
}

// A read whose answer is lost is asked again 510 ms after it was sent (the
// time-out while the estimate is below 250 ms).
TEST_F(CanDownload, UnansweredReadIsAskedAgainAfter510Ms) {
    const Bytes image = make_image(2 * 1024);
    host->files.add_image(kPath, image);
    bool lost_one = false;
    host->files.on_read([&](const uavcan_peers::FileReadEvent& e) {
        uavcan_peers::FileServerFaults faults;
        // Decided before this call: the answer after the first is lost.
        if (!lost_one) faults.loss_per_mille = uavcan_peers::kPerMille;
        lost_one = lost_one || e.lost;
        host->files.set_faults(faults);
    });
    ask_at(kAskAt);

    expect_started(boot_resident(), image);
    std::vector<Time> asked;
    for (const ReadSeen& r : reads_seen(host->peer.wire(), kServerId, kAskAt)) {
        if (r.offset == 256) asked.push_back(r.t);
    }
    ASSERT_EQ(asked.size(), 2u);
    // The request time is kept in whole milliseconds.
    EXPECT_GE(asked[1] - asked[0], ms(509));
    EXPECT_LT(asked[1] - asked[0], ms(511));
}

// A node other than the file server that answers each read at once, with
// the read's transfer ID and an empty block, is not heard: such an answer
// would end the file.
TEST_F(CanDownload, ReadAnswersFromAnotherNodeAreIgnored) {
    const Bytes image = make_image(4 * 1024);
    host->files.add_image(kPath, image);
    testsupport::UavcanTestPeer forger("forger", kOtherId, m());
    size_t forged = 0;
    forger.wire().on_frame = [&](sim::CanPeer&, const sim::CanPeer::Received& r) {
        const uint32_t id = r.frame.id;
        const bool request = (id >> 7 & 1) && (id >> 15 & 1);
        const uint8_t tail = r.frame.data[r.frame.dlc - 1];
        if (!request || (id >> 16 & 0xFF) != kFileReadId || (id & 0x7F) != kBoardId || !(tail & 0x80)) return;
        forger.respond(r.t, kBoardId, kFileReadId, uint8_t(tail & 0x1F), uint8_t(id >> 24 & 0x1F), {0, 0});
        ++forged;
    };
    ask_at(kAskAt);

    expect_started(boot_resident(), image);
    EXPECT_GE(forged, 4 * 4u);
}

// Progress while downloading is the KiB written + 1: 1 once the block at 0
// is written, 2 once the block at 1024 is. The server here answers only up
// to a limit that it raises over time.
TEST_F(CanDownload, ProgressCodesAfterTheBlocksAt0And1024) {
    constexpr uint8_t kScriptedServer = 30;
    const Bytes image = make_image(4 * 1024);
    testsupport::UavcanTestPeer server("scripted server", kScriptedServer, m());
    uint64_t answered_up_to = 0;
    server.on_transfer = [&](testsupport::UavcanTestPeer& p, const testsupport::PeerTransfer& t) {
        if (t.data_type_id != kFileReadId || t.type != CanardTransferTypeRequest || t.payload.size() < 5) return;
        uint64_t offset = 0;
        for (int i = 4; i >= 0; --i) offset = offset << 8 | t.payload[size_t(i)];
        if (offset > answered_up_to) return;
        Bytes answer{0, 0};
        if (offset < image.size()) {
            answer.insert(answer.end(), image.begin() + long(offset),
                          image.begin() + long(std::min<uint64_t>(offset + 256, image.size())));
        }
        p.respond(t.t + ms(1), t.source, kFileReadId, t.transfer_id, t.priority, answer);
    };
    constexpr Time kUpTo1024At = kAskAt + ms(2500), kAllAt = kAskAt + ms(5000);
    TimedAction raise(
        [&](Time now) {
            answered_up_to = now < kAllAt ? 1024 : UINT64_MAX;
            raise.at = now < kAllAt ? kAllAt : sim::kNever;
        },
        m());
    raise.at = kUpTo1024At;
    std::vector<std::pair<Time, uint16_t>> progress;
    host->monitor.on_status([&](const uavcan_peers::NodeRecord& r) {
        if (r.node_id == kBoardId && r.status.mode == kModeUpdate) {
            progress.emplace_back(m().now(), r.status.vendor_specific_status_code);
        }
    });
    host->named_server = kScriptedServer;
    ask_at(kAskAt);

    expect_started(boot_resident(), image);
    ASSERT_FALSE(progress.empty());
    for (const auto& [t, code] : progress) {
        if (t < kUpTo1024At) {
            EXPECT_EQ(code, 1) << "at " << t;
        } else if (t > kUpTo1024At + ms(1000) && t < kAllAt) {
            EXPECT_EQ(code, 2) << "at " << t;
        }
    }
    EXPECT_LT(progress.front().first, kUpTo1024At);
    EXPECT_GT(progress.back().first, kUpTo1024At + ms(1000));
}

// A serial upload cut off after two program blocks leaves words staged for
// a chunk it never finished; a CAN download that follows must not have them
// written into the area it erased for the new image.
TEST_F(CanDownload, DownloadAfterACutOffSerialUpload) {
    const Bytes image = make_image(4 * 1024);
    const Bytes serial_image(2 * 252, 0xA5);
    host->files.add_image(kPath, image);
    const Bytes kDone = {0x12, 0x10};
    constexpr uint8_t kBlock = 252;
    const sim::BootEnd end = sim::run_with_peer(
        sim::machine(), [&] { return boot_resident(kLimit, make_image(12 * 1024)); },
        [&](sim::PeerApi& p) {
            auto ask = [&p](const Bytes& command, Time within) {
                p.write(command);
                Bytes reply(2);
                reply.resize(p.read(reply.data(), reply.size(), within));
                return reply;
            };
            p.wait_until(p.now() + ms(5));
            EXPECT_EQ(ask({0x21, 0x20}, ms(50)), kDone);
            for (uint8_t info : {uint8_t(1), uint8_t(2), uint8_t(4)}) {
                Bytes reply(6);
                p.write({0x22, info, 0x20});
                EXPECT_EQ(p.read(reply.data(), reply.size(), ms(50)), 6u);
            }
            EXPECT_EQ(ask({0x23, 0x20}, ms(4000)), kDone);
            for (uint32_t offset = 0; offset < 2 * kBlock; offset += kBlock) {
                Bytes command{0x27, kBlock};
                command.insert(command.end(), serial_image.begin() + offset, serial_image.begin() + offset + kBlock);
                command.push_back(0x20);
                EXPECT_EQ(ask(command, ms(200)), kDone);
            }
            host->ask.at = p.now() + ms(10);
            p.wait_until(p.now() + kLimit);
        });

    expect_started(end, image);
    EXPECT_EQ(host->begin.result().state, uavcan_peers::BeginFirmwareUpdateClient::State::Answered);
}

// A file server that cannot exist (no node ID, above 127, or the board's
// own) starts no download, whether a BeginFirmwareUpdate names it or the
// application's hand-off record: such a request is not answered, the node
// stays in mode 2, and the installed image starts when its 10 s window
// ends, as without the request.
TEST_F(CanDownload, ImpossibleServerStartsNoDownload) {
    const struct {
        const char* name;
        bool handoff;
        uint8_t server;
    } rows[] = {
        {"BeginFirmwareUpdate naming 200", false, 200},
        {"BeginFirmwareUpdate naming 255", false, 255},
        {"BeginFirmwareUpdate naming the board", false, kBoardId},
        {"hand-off record naming 200", true, 200},
        {"hand-off record naming 0", true, 0},
        {"hand-off record naming the board", true, kBoardId},
    };
    constexpr Time kWindow = ms(10000), kStartSlack = ms(20);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m().power_on_fresh();
        host = std::make_unique<Host>(m());
        const Bytes image = make_image(4 * 1024);
        host->named_server = row.server;
        bool update_mode = false;
        host->monitor.on_status([&](const uavcan_peers::NodeRecord& r) {
            if (r.node_id == kBoardId && r.status.mode != kModeMaintenance) update_mode = true;
        });
        if (row.handoff) {
            write_handoff_record(row.server, kBoardId, kPath);
        } else {
            ask_at(kAskAt);
        }
        const sim::BootEnd end = boot_resident(kWindow + ms(1000), image);

        expect_started(end, image);
        EXPECT_GE(end.t, kWindow);
        EXPECT_LT(end.t, kWindow + kStartSlack);
        if (!row.handoff) {
            EXPECT_NE(host->begin.result().state, uavcan_peers::BeginFirmwareUpdateClient::State::Answered);
        }
        EXPECT_FALSE(update_mode);
        const uavcan_protocol_NodeStatus* status = host->board_status();
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->vendor_specific_status_code, ImageValid);
    }
}

// A BeginFirmwareUpdate may name another node as the file server: the
// requester gets the answer, the named node the reads.
TEST_F(CanDownload, BeginFirmwareUpdateNamingAnotherServer) {
    BusPeerNode other("other", kOtherId, m());
    other.set_latency(ms(1), ms(3));
    uavcan_peers::FileServer other_files;
    other.node().attach(&other_files);
    const Bytes image = make_image(4 * 1024);
    other_files.add_image(kPath, image);
    host->named_server = kOtherId;
    ask_at(kAskAt);

    expect_started(boot_resident(), image);
    EXPECT_EQ(host->begin.result().state, uavcan_peers::BeginFirmwareUpdateClient::State::Answered);
    EXPECT_EQ(host->begin.result().error, 0);
    EXPECT_EQ(host->files.stats().requests, 0u);
    EXPECT_GT(other_files.stats().requests, 0u);
}

// Another node's BeginFirmwareUpdate during the download is answered and
// changes nothing: the first server's image is the one that starts.
TEST_F(CanDownload, SecondBeginFirmwareUpdateIsAnsweredAndIgnored) {
    const Bytes image = make_image(16 * 1024);
    host->files.add_image(kPath, image);
    // A slow server (200 ms an answer, under the 510 ms read time-out): the
    // download lasts several NodeStatus periods.
    host->files.set_faults({ms(200) / 1000, 0, 0, 0, 0, 1});
    BusPeerNode other("other", kOtherId, m());
    uavcan_peers::FileServer other_files;
    other_files.add_image("other.bin", make_image(4 * 1024));
    uavcan_peers::BeginFirmwareUpdateClient other_begin;
    other.node().attach(&other_files);
    other.node().attach(&other_begin);
    TimedAction interrupt([&](Time) { other_begin.call(other.node(), kBoardId, 0, "other.bin"); }, m());
    // Progress while downloading: KiB written + 1, never going back.
    std::vector<uint16_t> progress;
    host->monitor.on_status([&](const uavcan_peers::NodeRecord& r) {
        if (r.node_id == kBoardId && r.status.mode == kModeUpdate)
            progress.push_back(r.status.vendor_specific_status_code);
    });
    interrupt.at = kAskAt + ms(100);
    ask_at(kAskAt);

    expect_started(boot_resident(), image);
    EXPECT_EQ(other_begin.result().state, uavcan_peers::BeginFirmwareUpdateClient::State::Answered);
    EXPECT_EQ(other_begin.result().error, 0);
    EXPECT_EQ(other_files.stats().requests, 0u);
    EXPECT_GT(host->files.stats().requests, 16 * 4u - 1);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 1);
    EXPECT_LE(progress.back(), 16 + 1);
    EXPECT_GT(progress.back(), progress.front());
}

// The server goes away in the middle: the board keeps asking, in mode 3,
// and finishes when the server is back.
TEST_F(CanDownload, ServerThatVanishesAndComesBack) {
    const struct {
        const char* name;
        Time away;  // 0: never back
    } rows[] = {{"never back", 0}, {"back after 4 s", ms(4000)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m().power_on_fresh();
        host = std::make_unique<Host>(m());
        testsupport::UavcanTestPeer watcher("watcher", 11, m());  // acknowledges while the host is away
        const Bytes image = make_image(8 * 1024);
        host->files.add_image(kPath, image);
        bool gone = false;
        Time left_at = 0;
        host->files.on_read([&](const uavcan_peers::FileReadEvent& e) {
            if (gone || e.offset < 2048) return;
            gone = true;
            host->files.set_faults({0, 1000, 0, 0, 0, 1});  // this answer and all after it are lost
        });
        TimedAction leave(
            [&](Time now) {
                if (!gone) {
                    leave.at = now + ms(1);
                    return;
                }
                if (left_at == 0) {
                    left_at = now;
                    host->peer.detach();
                    if (row.away != 0) leave.at = now + row.away;
                    return;
                }
                host->files.set_faults({});
                host->peer.attach();
            },
            m());
        leave.at = kAskAt;
        ask_at(kAskAt);
        const sim::BootEnd end = boot_resident(row.away == 0 ? ms(8000) : kLimit);
        ASSERT_NE(left_at, 0u);
        if (row.away != 0) {
            expect_started(end, image);
            EXPECT_GT(end.t, left_at + row.away);
            continue;
        }
        EXPECT_EQ(end.kind, sim::BootEnd::TimeLimit) << sim::end_name(end.kind);
        // Every read is asked again after its time-out, for ever.
        const size_t asked = read_requests_seen(watcher.wire(), kServerId, left_at);
        EXPECT_GE(asked, 4u * 10);
        std::vector<testsupport::PeerTransfer> status = watcher.of(341, CanardTransferTypeBroadcast);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(uint8_t((status.back().payload[4] >> 3) & 7), kModeUpdate);
    }
}

// A hand-off record without a node ID: the board first obtains one by
// allocation, then reads the file; a path that fills the whole field
// without a NUL is taken as its first 200 characters.
TEST_F(CanDownload, HandoffRecordWithoutNodeIdAllocatesFirst) {
    const std::string path(201, 'p');
    const Bytes image = make_image(3 * 1024);
    host->files.add_image(path.substr(0, 200), image);
    Time allocated = 0;
    host->allocator.on_allocated([&](const uavcan_peers::AllocationEntry&) { allocated = m().now(); });
    uint8_t reader = 0;
    std::string asked_path;
    host->files.on_read([&](const uavcan_peers::FileReadEvent& e) {
        if (reader == 0) {
            EXPECT_GT(m().now(), allocated);
            EXPECT_NE(allocated, 0u);
        }
        reader = e.client_node_id;
        asked_path = e.path;
    });
    write_handoff_record(kServerId, 0, path);
    const sim::BootEnd end = m().boot(sim::ResetCause::Software, m().now() + kLimit);

    expect_started(end, image);
    EXPECT_NE(reader, 0);
    EXPECT_EQ(asked_path, path.substr(0, 200));
}

// Power lost at each flash operation of one download in turn. The download
// is started by the application's hand-off record, so operation n of the
// board's run is the download's nth. The old image spans two sectors, the
// new one a little more than one.
constexpr uint32_t kOldLength = 3 * 1024;
constexpr uint32_t kNewLength = 2 * 1024 + 256 + 40;  // ends in a partial chunk
// Erases: the first sector and the old image's second; double words: the
// image in whole 32-byte chunks, the last one's padding included.
constexpr uint32_t kChunkBytes = 32;
constexpr uint32_t kSweepErases = 2;
constexpr uint32_t kSweepDoubleWords = (kNewLength + kChunkBytes - 1) / kChunkBytes * (kChunkBytes / 8);
constexpr uint32_t kSweepOperations = kSweepErases + kSweepDoubleWords;

Bytes sweep_new_image() { return make_image(kNewLength); }
Bytes sweep_old_image() { return testsupport::board_image(kOldLength); }

TEST_F(CanDownload, PowerLossSweepCoversEveryOperation) {
    testsupport::write_app_image(sweep_old_image());
    host->files.add_image(kPath, sweep_new_image());
    const sim::BootEnd end = boot_with_handoff_record(ms(5000));
    expect_started(end, sweep_new_image());
    EXPECT_EQ(sim::flash_ctrl().erases(), kSweepErases);
    EXPECT_EQ(sim::flash_ctrl().programs(), kSweepDoubleWords);
}

class PowerLossSweep : public CanDownload, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PowerLossSweep, NextBootNeverStartsADamagedImageAndARepeatedDownloadSucceeds) {
    const uint32_t operation = GetParam();
    const Bytes old = sweep_old_image();
    const Bytes image = sweep_new_image();
    testsupport::write_app_image(old);
    host->files.add_image(kPath, image);
    const Bytes before = flash_bytes(0, sim::mem::kFlashSize);

    sim::flash_ctrl().lose_power_at_operation(operation);
    const sim::BootEnd cut = boot_with_handoff_record(ms(5000));
    ASSERT_EQ(cut.kind, sim::BootEnd::PowerLoss) << sim::end_name(cut.kind);
    EXPECT_EQ(count_events(m().timeline, "app_start"), 0u);

    // Power back: nothing asks for a download, so the loader decides on the
    // image alone, and must stay. A host then repeats the download.
    const Time power_on = m().now();
    Time asked = 0;
    host->allocator.on_allocated([&](const uavcan_peers::AllocationEntry& e) {
        if (asked == 0) {
            host->target = e.node_id;
            asked = m().now() + ms(5);
            host->ask.at = asked;
        }
    });
    const sim::BootEnd again = m().boot(sim::ResetCause::Power, m().now() + ms(20000));
    expect_started(again, image);
    EXPECT_GT(again.t, asked);
    EXPECT_NE(asked, 0u) << "the loader left before the host asked";
    EXPECT_GT(asked, power_on);
    EXPECT_EQ(count_events(m().timeline, "app_start"), 1u);
    const Bytes after = flash_bytes(0, sim::mem::kFlashSize);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kLoaderBytes, after.begin())) << "loader area changed";
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, PowerLossSweep, ::testing::Range(1u, kSweepOperations + 1));

}  // namespace
