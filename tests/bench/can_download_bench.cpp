// `make bench`: the CAN firmware download measured in virtual time on the
// modelled board. A 200 KiB image replaces an older one of the same size: a
// host node on the modelled bus (file server whose answers leave 1-3 ms
// after the request, as a host behind a USB adapter answers) sends
// BeginFirmwareUpdate to the resident loader, which reads, writes, checks
// and starts the image.
//
// The board's FDCAN1 has its 3-element RX FIFOs and the CPU stalls during
// every flash operation, as on the chip: only code linked in SRAM runs
// meanwhile (the FDCAN interrupts, which move frames into the driver's
// queue); frames that arrive at full FIFOs are lost and the read slots time
// out.
//
// The bound: the up-front erase-ahead, plus the larger of the bus time of
// every frame the download put on the bus and the flash programming time.
// The program exits non-zero when the download misses kTarget, loses a
// frame in the RX FIFOs or asks a block again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "app_image.h"
#include "board/board_config.h"
#include "loader_contract.h"
#include "node_can_stats.h"
#include "bus_peer_node.h"
#include "flash_ctrl.h"
#include "machine.h"
#include "startup.h"
#include "tamp.h"
#include "tools/imagelib/imagelib.h"
#include "tools/uavcan_peers/begin_firmware_update_client.h"
#include "tools/uavcan_peers/file_server.h"
#include "uavcan_test_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::Time;

constexpr uint32_t kImageBytes = 200 * 1024;
constexpr uint8_t kBoardId = 42;
constexpr uint8_t kHostId = 10;
using loader_contract::kCanNodeBase;
constexpr uint32_t kLoaderBytes = 0x9000;
constexpr uint32_t kAppBytes = 0x37000;
constexpr Time kAskAt = sim::ms(50);
constexpr Time kBudget = sim::ms(10 * 60 * 1000);
// What a clean download must reach: the whole image in this time, with no
// frame lost in the RX FIFOs and no read slot timing out.
constexpr Time kTarget = sim::ms(8000);
constexpr Time kLatencyMin = sim::ms(1), kLatencyMax = sim::ms(3);
constexpr uint32_t kDoubleWordBytes = 8;
constexpr uint32_t kChunkBytes = 32;
constexpr double kNsPerSecond = 1e9;
constexpr double kPercent = 100.0;
const char* const kPath = "fw/app.bin";

double seconds(Time t) { return double(t) / kNsPerSecond; }


// Every frame on the bus but its own (it sends none); it also acknowledges,
// as any further node on a real bus would.
struct BusWatch {
    sim::CanPeer wire{sim::machine(), "watch", 1000000};
    BusWatch() { sim::machine().can_bus().attach(&wire); }
    ~BusWatch() { sim::machine().can_bus().detach(&wire); }
};

struct Result {
    const char* failure = nullptr;
    Time total = 0;          // BeginFirmwareUpdate sent to the image's first instruction
    uint64_t frames = 0;     // on the bus during the download
    uint64_t bus_bits = 0;   // their bit times, stuff bits and intermission included
    uint64_t rx_lost = 0;    // frames dropped at a full RX FIFO
    uint32_t rx_queue_peak = 0;  // most items the driver's receive queue held
    uint64_t requests_queued = 0;    // file.Read requests the board queued
    uint64_t requests_sent = 0;      // of those, the ones whose first frame reached the bus
    uint64_t requests_complete = 0;  // of those, the ones the server received whole
    uint64_t blocks = 0;             // distinct offsets the board asked for
    uint64_t erases = 0, double_words = 0;
    uint32_t upfront_erases = 0;  // in the first block's erase-ahead
};

// The first frame of a file.Read request from the board to the host: a
// multi-frame transfer whose first frame carries the transfer CRC (2 bytes),
// then the 40-bit offset.
constexpr uint8_t kTransferIdMask = 0x1F;  // tail byte
constexpr uint8_t kTransferIds = 32;

bool is_read_request(const sim::CanWireFrame& f) {
    constexpr uint8_t kFileRead = 48;
    const uint32_t id = f.id;
    const bool request = (id >> 7 & 1) && (id >> 15 & 1);
    return f.extended && request && (id >> 16 & 0xFF) == kFileRead && (id & 0x7F) == kBoardId &&
           (id >> 8 & 0x7F) == kHostId && f.dlc > 0;
}

bool read_request_start(const sim::CanWireFrame& f, uint64_t& offset) {
    constexpr uint8_t kStartOfTransfer = 0x80;
    constexpr uint32_t kFirstFrameBytes = 8;
    if (!is_read_request(f) || f.dlc != kFirstFrameBytes || !(f.data[7] & kStartOfTransfer)) return false;
    offset = 0;
    for (int i = 4; i >= 0; --i) offset = offset << 8 | f.data[2 + i];
    return true;
}

Result measure() {
    sim::machine().power_on_fresh();
    sim::machine().set_vector_table(vector_table.entry, kVectorCount);
    sim::flash_ctrl().clear_faults();
    sim::flash_ctrl().reset_counters();

    const Bytes old = testsupport::board_image(kImageBytes);
    const Bytes image = testsupport::board_image(kImageBytes, 0x201);
    std::memset(sim::machine().flash() + kLoaderBytes, 0xFF, kAppBytes);
    std::memcpy(sim::machine().flash() + kLoaderBytes, old.data(), old.size());
    sim::tamp_set_backup(0, kCanNodeBase + kBoardId);

    BusWatch watch;
    testsupport::BusPeerNode host("host", kHostId, sim::machine());
    host.set_latency(kLatencyMin, kLatencyMax);
    uavcan_peers::FileServer files;
    uavcan_peers::BeginFirmwareUpdateClient begin;
    host.node().attach(&files);
    host.node().attach(&begin);
    files.add_image(kPath, image);
    Result r;
    testsupport::TimedAction ask([&](Time) { begin.call(host.node(), kBoardId, 0, kPath); }, sim::machine());
    ask.at = kAskAt;

    const sim::BootEnd end = sim::machine().boot(sim::ResetCause::Software, kBudget);
    if (end.kind != sim::BootEnd::AppStarted) {
        r.failure = sim::end_name(end.kind);
        return r;
    }
    if (std::memcmp(sim::machine().flash() + kLoaderBytes, image.data(), image.size()) != 0) {
        r.failure = "flash differs from the image";
        return r;
    }
    r.total = end.t - kAskAt;
    std::set<uint64_t> offsets;
    // Each request the board queues takes the next transfer ID, so the IDs
    // seen on the bus count the requests, those whose frames the board's
    // transmit pump dropped included.
    int last_tid = -1;
    for (const sim::CanPeer::Received& f : watch.wire.received()) {
        if (f.t < kAskAt) continue;
        if (is_read_request(f.frame)) {
            const int tid = f.frame.data[f.frame.dlc - 1] & kTransferIdMask;
            r.requests_queued += last_tid < 0 ? 1 : uint64_t((tid - last_tid + kTransferIds) % kTransferIds);
            last_tid = tid;
        }
        ++r.frames;
        r.bus_bits += sim::can_frame_bits(f.frame) + sim::kCanIntermissionBits;
        uint64_t offset = 0;
        if (read_request_start(f.frame, offset)) {
            ++r.requests_sent;
            offsets.insert(offset);
        }
    }
    r.rx_lost = sim::machine().board().fdcan1.stats().messages_lost;
    r.rx_queue_peak = testsupport::node_can_stats().rx_queue_peak;
    r.requests_complete = files.stats().requests;
    r.blocks = offsets.size();
    r.erases = sim::flash_ctrl().erases();
    r.double_words = sim::flash_ctrl().programs();
    r.upfront_erases = uint32_t((old.size() + 2047) / 2048);
    return r;
}

}  // namespace

int main() {
    std::printf("CAN download of a stamped %u-byte image on the modelled board (virtual time)\n", kImageBytes);
    std::printf("Host file server on the bus, answers leaving 1-3 ms after each request; 1 Mbit/s; an older\n"
                "200 KiB image in place; RX FIFOs of 3 elements; only SRAM code runs during a flash operation. Flash\n"
                "timing typical. CPU compute time (CRC, image check, protocol code) is not modelled.\n\n");
    const Result r = measure();
    if (r.failure) {
        std::printf("FAILED: %s\n", r.failure);
        return 1;
    }
    const sim::FlashCtrl& flash = sim::flash_ctrl();
    const Time upfront = flash.erase_time() * r.upfront_erases;
    const Time bus = Time(r.bus_bits) * sim::us(1);
    const uint64_t image_double_words = (kImageBytes + kChunkBytes - 1) / kChunkBytes * (kChunkBytes / kDoubleWordBytes);
    const Time programming = flash.program_time() * image_double_words;
    const Time bound = upfront + (bus > programming ? bus : programming);
    const uint64_t resent = r.requests_queued - r.blocks;

    std::printf("total (BeginFirmwareUpdate to image start)  %9.3f s\n", seconds(r.total));
    std::printf("throughput                                  %9.0f B/s\n", double(kImageBytes) / seconds(r.total));
    std::printf("bound                                       %9.3f s  (erase-ahead %.3f s + max(bus %.3f s, "
                "programming %.3f s))\n",
                seconds(bound), seconds(upfront), seconds(bus), seconds(programming));
    std::printf("total / bound                               %9.2f\n", double(r.total) / double(bound));
    std::printf("bound / total                               %8.1f %%\n", kPercent * double(bound) / double(r.total));
    std::printf("frames on the bus                           %9llu  (%llu bit times)\n", (unsigned long long)r.frames,
                (unsigned long long)r.bus_bits);
    std::printf("frames lost in the RX FIFO                  %9llu\n", (unsigned long long)r.rx_lost);
    std::printf("driver receive queue, most items held           %5u of %u\n", r.rx_queue_peak,
                ChibiOS::CANIface::kRxQueueCapacity);
    std::printf("file.Read requests queued / first frame on the bus / received whole  %llu / %llu / %llu"
                "  (%llu blocks)\n",
                (unsigned long long)r.requests_queued, (unsigned long long)r.requests_sent, (unsigned long long)r.requests_complete,
                (unsigned long long)r.blocks);
    std::printf("reads asked again (slot time-outs)          %9llu\n", (unsigned long long)resent);
    std::printf("flash: erases %llu (%u up front), double words %llu\n", (unsigned long long)r.erases,
                r.upfront_erases, (unsigned long long)r.double_words);
    if (r.total > kTarget || r.rx_lost != 0 || resent != 0) {
        std::printf("TARGET MISSED: at most %.1f s, no frame lost, no slot time-out\n", seconds(kTarget));
        return 1;
    }
    return 0;
}
