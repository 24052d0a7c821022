/*
 * Answers three UAVCAN service requests, broadcasts a status once a second and holds back a
 * restart or update until its answer has had time to leave. A received frame goes through on_frame
 * to canard, which asks should_accept about a new transfer and calls on_transfer once it is
 * complete; the handler queues an answer and may record a pending action. tick then queues the
 * status when due and runs that action through the caller's function pointers. All of this shares
 * one static state without locks, so init must come first and the calls must stay on one thread.
 */
#include "node.h"

#include <cstring>

#include "bootloader/dsdl/dsdl_scalar.h"
#include "bootloader/dsdl/uavcan_protocol_GetNodeInfoResponse.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_RestartNode.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateRequest.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdateResponse.h"

namespace can_node {

namespace {

constexpr size_t kPoolSize = 4096;
constexpr uint8_t kNodeStatusPriority = 24;
constexpr uint8_t kModeOperational = 0;
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint8_t kRestartMagicBits = 40;
constexpr uint32_t kRestartResponseBytes = 1;
// sizeof counts the terminating zero, which is not sent: 19 - 1 = 18 bytes.
constexpr uint32_t kNameLength = sizeof(kNodeName) - 1;
static_assert(kNameLength <= UAVCAN_PROTOCOL_GETNODEINFO_NAME_MAX, "the name fits GetNodeInfo");

enum class Pending { None, Restart, Update };

struct State {
    CanardInstance canard;
    Identity identity;
    Actions actions;
    uint8_t status_transfer_id;
    bool status_sent;
    uint64_t last_status_us;
    Pending pending;
    uint64_t pending_since_us;
    bool queue_seen_empty;  // since the answer was queued
    uint64_t queue_empty_since_us;
    uint8_t update_server;
    // One byte longer than the longest path, because the update action receives a zero-terminated
    // string.
    char update_path[UAVCAN_PROTOCOL_FILE_PATH_MAX + 1];
};

State state;
alignas(8) uint8_t pool[kPoolSize];

struct Served {
    uint8_t id;
    uint64_t signature;
};
// A row here makes canard accept the request; on_transfer needs a matching case, or the request is
// accepted and never answered.
constexpr Served kServed[] = {
    {UAVCAN_PROTOCOL_GETNODEINFO_ID, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE},
    {UAVCAN_PROTOCOL_RESTARTNODE_ID, UAVCAN_PROTOCOL_RESTARTNODE_SIGNATURE},
    {UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE},
};

// canard asks this when a transfer begins, and false makes it ignore the transfer. The signature
// handed back enters the CRC of multi-frame transfers, so a wrong one would make those requests
// fail.
bool should_accept(const CanardInstance*, uint64_t* signature, uint16_t data_type_id, CanardTransferType type,
                   uint8_t) {
    if (type != CanardTransferTypeRequest) return false;
    for (const Served& s : kServed) {
        if (s.id != data_type_id) continue;
        *signature = s.signature;
        return true;
    }
    return false;
}

uavcan_protocol_NodeStatus node_status(uint64_t now_us) {
    uavcan_protocol_NodeStatus status{};
    // Uptime is the passed time in whole seconds, counted from the clock's zero and not from init:
    // 90,500,000 µs gives 90.
    status.uptime_sec = uint32_t(now_us / kUsPerSecond);
    status.health = UAVCAN_PROTOCOL_NODESTATUS_HEALTH_OK;
    status.mode = kModeOperational;
    return status;
}

// The requester pairs an answer with its request by the transfer ID, so the request's own ID is
// sent back. canard takes it by pointer, hence the local copy.
void respond(CanardRxTransfer* request, uint64_t signature, const uint8_t* payload, uint32_t length) {
    uint8_t transfer_id = request->transfer_id;
    canardRequestOrRespond(&state.canard, request->source_node_id, signature, uint8_t(request->data_type_id),
                           &transfer_id, request->priority, CanardResponse, payload, uint16_t(length));
}

void get_node_info(CanardRxTransfer* request) {
    static uavcan_protocol_GetNodeInfoResponse info;
    memset(&info, 0, sizeof info);
    info.status = node_status(request->timestamp_usec);
    info.software_version.major = state.identity.version_major;
    info.software_version.minor = state.identity.version_minor;
    // The 16-bit board type is split over the two version bytes: 0x1234 is reported as 0x12 and
    // 0x34.
    info.hardware_version.major = uint8_t(state.identity.board_type >> 8);
    info.hardware_version.minor = uint8_t(state.identity.board_type);
    memcpy(info.hardware_version.unique_id, state.identity.unique_id, kUniqueIdSize);
    info.name.len = uint8_t(kNameLength);
    memcpy(info.name.data, kNodeName, kNameLength);
    static uint8_t buffer[UAVCAN_PROTOCOL_GETNODEINFO_RESPONSE_MAX_SIZE];
    const uint32_t length = uavcan_protocol_GetNodeInfoResponse_encode(&info, buffer, true);
    respond(request, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE, buffer, length);
}

// Called after the answer is queued. A later request replaces a pending one and starts the waiting
// again.
void set_pending(Pending what, uint64_t now_us) {
    state.pending = what;
    state.pending_since_us = now_us;
    state.queue_seen_empty = false;
}

void restart_node(CanardRxTransfer* request) {
    uint64_t magic = 0;
    // Both length tests matter: a short payload decodes to fewer than 40 bits, and a longer one
    // that begins with the right number fails the test for 40 / 8 = 5 bytes.
    const bool ok = canardDecodeScalar(request, 0, kRestartMagicBits, false, &magic) == kRestartMagicBits &&
                    request->payload_len == kRestartMagicBits / kBitsPerByte && magic == kRestartMagic;
    uint8_t response[kRestartResponseBytes] = {};
    dsdl_put(response, 0, 1, ok ? 1 : 0);
    respond(request, UAVCAN_PROTOCOL_RESTARTNODE_SIGNATURE, response, kRestartResponseBytes);
    if (ok) set_pending(Pending::Restart, request->timestamp_usec);
}

void begin_firmware_update(CanardRxTransfer* request) {
    static uavcan_protocol_file_BeginFirmwareUpdateRequest msg;
    // A nonzero result means the request did not decode: no answer is sent, and an action already
    // pending stays as it was.
    if (uavcan_protocol_file_BeginFirmwareUpdateRequest_decode(request, &msg)) return;
    // A repeated request (its answer lost) is answered again; the latest wins.
    state.update_server = msg.source_node_id ? msg.source_node_id : request->source_node_id;
    // The length must be at most UAVCAN_PROTOCOL_FILE_PATH_MAX, which leaves the last byte of
    // update_path for the terminator.
    memcpy(state.update_path, msg.image_file_remote_path.path.data, msg.image_file_remote_path.path.len);
    state.update_path[msg.image_file_remote_path.path.len] = '\0';
    uavcan_protocol_file_BeginFirmwareUpdateResponse response{};
    response.error = UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ERROR_OK;
    static uint8_t buffer[UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_RESPONSE_MAX_SIZE];
    const uint32_t length = uavcan_protocol_file_BeginFirmwareUpdateResponse_encode(&response, buffer, true);
    respond(request, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE, buffer, length);
    set_pending(Pending::Update, request->timestamp_usec);
}

void on_transfer(CanardInstance*, CanardRxTransfer* transfer) {
    switch (transfer->data_type_id) {
        case UAVCAN_PROTOCOL_GETNODEINFO_ID:
            get_node_info(transfer);
            break;
        case UAVCAN_PROTOCOL_RESTARTNODE_ID:
            restart_node(transfer);
            break;
        case UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID:
            begin_firmware_update(transfer);
            break;
        default:
            break;
    }
}

void send_status(uint64_t now_us) {
    const uavcan_protocol_NodeStatus status = node_status(now_us);
    uint8_t buffer[UAVCAN_PROTOCOL_NODESTATUS_MAX_SIZE];
    const uint32_t length = uavcan_protocol_NodeStatus_encode(&status, buffer, true);
    canardBroadcast(&state.canard, UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE, UAVCAN_PROTOCOL_NODESTATUS_ID,
                    &state.status_transfer_id, kNodeStatusPriority, buffer, uint16_t(length));
}

// True once the answer to the pending request has had time to leave.
bool answer_gone(uint64_t now_us) {
    // Tested first, so that a queue that never drains cannot hold the action back. now_us must not
    // lie before the request's time stamp: the unsigned difference would wrap and end the wait at
    // once.
    if (now_us - state.pending_since_us >= kActionLimitUs) return true;
    if (canardPeekTxQueue(&state.canard) != nullptr) {
        state.queue_seen_empty = false;
        return false;
    }
    // The settle time runs from the first call that finds the queue empty, and any frame queued
    // later restarts it. Request at 5,000,000 µs, queue first seen empty at 5,003,000: true from
    // 5,023,000 on.
    if (!state.queue_seen_empty) {
        state.queue_seen_empty = true;
        state.queue_empty_since_us = now_us;
    }
    return now_us - state.queue_empty_since_us >= kSettleUs;
}

void run_pending(uint64_t now_us) {
    if (state.pending == Pending::None || !answer_gone(now_us)) return;
    const Pending what = state.pending;
    // Cleared before the call, so an action that returns is not run again on the next tick.
    state.pending = Pending::None;
    if (what == Pending::Restart) state.actions.restart();
    if (what == Pending::Update) state.actions.update(state.identity.node_id, state.update_server, state.update_path);
}

}  // namespace

void init(const Identity& identity, const Actions& actions) {
    // Must precede canardInit, whose instance lies inside state. The zeroed status_sent also makes
    // the first tick send a status at once.
    memset(&state, 0, sizeof state);
    state.identity = identity;
    state.actions = actions;
    canardInit(&state.canard, pool, sizeof pool, on_transfer, should_accept, nullptr);
    canardSetLocalNodeID(&state.canard, identity.node_id);
}

void on_frame(const CanardCANFrame& frame, uint64_t now_us) { canardHandleRxFrame(&state.canard, &frame, now_us); }

void tick(uint64_t now_us) {
    // The next period counts from this tick, so a late call delays later statuses instead of
    // causing a burst.
    if (!state.status_sent || now_us - state.last_status_us >= kStatusPeriodUs) {
        state.status_sent = true;
        state.last_status_us = now_us;
        canardCleanupStaleTransfers(&state.canard, now_us);
        send_status(now_us);
    }
    run_pending(now_us);
}

CanardInstance& instance() { return state.canard; }

}  // namespace can_node
