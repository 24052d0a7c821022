// The example application's UAVCAN v0 node, without any I/O: received
// frames go in (on_frame), frames to send come out of the transport's queue
// (instance()), and time is passed in. main.cpp joins it to the CAN driver;
// the host tests drive it directly.
//
// The node has a fixed node ID and serves, besides its NodeStatus broadcast
// (mode operational, once a second):
// - GetNodeInfo: its name, the image's version, the board type as hardware
//   version and the chip's unique ID (laid out as the loader's node has it,
//   so that a tool sees one board under both);
// - RestartNode: answered ok (magic number 0xACCE551B1E) or not ok (any
//   other); after an ok, the platform's restart runs;
// - BeginFirmwareUpdate: answered OK; then the platform's update runs with
//   the node's own ID, the file server (the request's source_node_id, or
//   the requester when that is 0) and the path: the kit's hand-off to the
//   loader, which continues the download under the same node ID.
// Both actions wait until the answer has left the transport's queue and
// the bus has had kSettleUs to carry it, or kActionLimitUs at most (a bus
// that nobody acknowledges never drains). Everything runs on one thread.
#pragma once

#include <cstdint>

#include "canard/canard.h"

namespace can_node {

constexpr char kNodeName[] = "org.orvel.can_node";
constexpr uint32_t kUniqueIdSize = 16;
constexpr uint64_t kStatusPeriodUs = 1000000;
constexpr uint64_t kSettleUs = 20000;
constexpr uint64_t kActionLimitUs = 1000000;
constexpr uint64_t kRestartMagic = 0xACCE551B1Eull;

struct Identity {
    uint8_t node_id;  // 1..127
    uint8_t version_major, version_minor;
    uint16_t board_type;
    uint8_t unique_id[kUniqueIdSize];
};

// What the platform does once an answer has left. Neither needs to return.
struct Actions {
    void (*restart)();
    void (*update)(uint8_t own_node_id, uint8_t file_server_node_id, const char* path);
};

// Starts the node afresh (transport, counters, nothing pending).
void init(const Identity& identity, const Actions& actions);

// One received frame, stamped in µs.
void on_frame(const CanardCANFrame& frame, uint64_t now_us);

// The periodic part: NodeStatus when due, stale transfers dropped, and a
// pending action run once its answer has left. Call at least every few ms.
void tick(uint64_t now_us);

// The node's transport: its transmit queue is the platform's to empty.
CanardInstance& instance();

}  // namespace can_node
