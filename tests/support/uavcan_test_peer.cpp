/*
 * Turns transfers into CAN frames and back through a canard instance. A frame from the wire goes
 * through on_frame into canard, which asks accept whether the transfer is wanted and calls
 * reception once it is complete; reception stores it and then calls on_transfer. For sending,
 * broadcast and service let canard split the payload into frames, and flush moves these to the
 * wire. TimedAction stands apart from this and calls a function at a set virtual time.
 */
#include "uavcan_test_peer.h"

#include <cstring>

#include "bootloader/dsdl/uavcan_protocol_GetNodeInfo.h"
#include "bootloader/dsdl/uavcan_protocol_NodeStatus.h"
#include "bootloader/dsdl/uavcan_protocol_RestartNode.h"
#include "bootloader/dsdl/uavcan_protocol_dynamic_node_id_Allocation.h"
#include "bootloader/dsdl/uavcan_protocol_file_BeginFirmwareUpdate.h"
#include "bootloader/dsdl/uavcan_protocol_file_Read.h"

namespace testsupport {

namespace {

constexpr uint64_t kBitrate = 1000000;
constexpr uint64_t kNsPerUs = 1000;

struct Known {
    bool service;
    uint16_t id;
    uint64_t signature;
};
constexpr Known kKnown[] = {
    {false, UAVCAN_PROTOCOL_NODESTATUS_ID, UAVCAN_PROTOCOL_NODESTATUS_SIGNATURE},
    {false, UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_ID, UAVCAN_PROTOCOL_DYNAMIC_NODE_ID_ALLOCATION_SIGNATURE},
    {true, UAVCAN_PROTOCOL_GETNODEINFO_ID, UAVCAN_PROTOCOL_GETNODEINFO_SIGNATURE},
    {true, UAVCAN_PROTOCOL_RESTARTNODE_ID, UAVCAN_PROTOCOL_RESTARTNODE_SIGNATURE},
    {true, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_ID, UAVCAN_PROTOCOL_FILE_BEGINFIRMWAREUPDATE_SIGNATURE},
    {true, UAVCAN_PROTOCOL_FILE_READ_ID, UAVCAN_PROTOCOL_FILE_READ_SIGNATURE},
};

// Messages and services number their types separately, so both fields must match: ID 1 is
// Allocation as a message but GetNodeInfo as a service. The 0 for an unknown type makes accept
// turn the transfer down.
uint64_t signature_of(bool service, uint16_t id) {
    for (const Known& k : kKnown) {
        if (k.service == service && k.id == id) return k.signature;
    }
    return 0;
}

}  // namespace

UavcanTestPeer::UavcanTestPeer(const std::string& name, uint8_t node_id, sim::Runner& runner)
    : runner_(runner), wire_(runner.context(), name, kBitrate) {
    // The this pointer comes back as user_reference, which is how the static reception finds its
    // peer.
    canardInit(&canard_, pool_, sizeof pool_, reception, accept, this);
    // canard takes only 1 to 127 here; without the call the instance stays anonymous.
    if (node_id != 0) canardSetLocalNodeID(&canard_, node_id);
    wire_.on_frame = [this](sim::CanPeer&, const sim::CanPeer::Received& r) { on_frame(r); };
    attach();
}

UavcanTestPeer::~UavcanTestPeer() { detach(); }

void UavcanTestPeer::detach() {
    if (attached_) runner_.can_bus().detach(&wire_);
    attached_ = false;
}

void UavcanTestPeer::attach() {
    if (!attached_) runner_.can_bus().attach(&wire_);
    attached_ = true;
}

bool UavcanTestPeer::accept(const CanardInstance*, uint64_t* signature, uint16_t data_type_id,
                            CanardTransferType type, uint8_t) {
    *signature = signature_of(type != CanardTransferTypeBroadcast, data_type_id);
    return *signature != 0;
}

void UavcanTestPeer::reception(CanardInstance* ins, CanardRxTransfer* transfer) {
    auto* self = static_cast<UavcanTestPeer*>(ins->user_reference);
    PeerTransfer t;
    t.t = self->runner_.context().now();
    t.data_type_id = transfer->data_type_id;
    t.type = CanardTransferType(transfer->transfer_type);
    t.source = transfer->source_node_id;
    t.transfer_id = transfer->transfer_id;
    t.priority = transfer->priority;
    // canard may hold a long payload in scattered blocks and frees them after this callback, so
    // each byte is decoded into a copy of its own. Offsets are in bits: byte 9 is read at bit 72.
    for (uint32_t i = 0; i < transfer->payload_len; ++i) {
        uint8_t b = 0;
        canardDecodeScalar(transfer, i * 8, 8, false, &b);
        t.payload.push_back(b);
    }
    self->transfers.push_back(t);
    // The reference points into transfers, so a callback must not clear that vector while it still
    // uses the transfer.
    if (self->on_transfer) self->on_transfer(*self, self->transfers.back());
}

void UavcanTestPeer::on_frame(const sim::CanPeer::Received& r) {
    // UAVCAN v0 uses only extended data frames.
    if (!r.frame.extended || r.frame.remote) return;
    CanardCANFrame f = {};
    f.id = r.frame.id | CANARD_CAN_FRAME_EFF;
    f.data_len = r.frame.data_len();
    std::memcpy(f.data, r.frame.data, f.data_len);
    // canard counts in microseconds, virtual time in nanoseconds: 2500000 becomes 2500.
    canardHandleRxFrame(&canard_, &f, runner_.context().now() / kNsPerUs);
}

// Empties the queue, giving every frame the same earliest time. The peeked frame lives in canard's
// pool, so it is copied and sent before the pop frees it.
void UavcanTestPeer::flush(sim::Time at) {
    for (const CanardCANFrame* f = canardPeekTxQueue(&canard_); f != nullptr; f = canardPeekTxQueue(&canard_)) {
        sim::CanWireFrame w;
        w.id = f->id & CANARD_CAN_EXT_ID_MASK;
        w.extended = true;
        w.dlc = f->data_len;
        std::memcpy(w.data, f->data, f->data_len);
        wire_.send_at(at, w);
        canardPopTxQueue(&canard_);
    }
}

bool UavcanTestPeer::broadcast(sim::Time at, uint16_t data_type_id, uint8_t transfer_id, uint8_t priority,
                               const std::vector<uint8_t>& payload) {
    // canard advances the transfer ID through the pointer, which changes only this parameter and
    // not the caller's value. The result is the number of frames queued, or negative on failure: 7
    // payload bytes fit one frame, while 8 need two because a CRC is added.
    const int16_t r = canardBroadcast(&canard_, signature_of(false, data_type_id), data_type_id, &transfer_id,
                                      priority, payload.data(), uint16_t(payload.size()));
    flush(at);
    return r > 0;
}

bool UavcanTestPeer::request(sim::Time at, uint8_t destination, uint8_t data_type_id, uint8_t transfer_id,
                             uint8_t priority, const std::vector<uint8_t>& payload) {
    return service(at, destination, data_type_id, transfer_id, priority, CanardRequest, payload);
}

// The transfer ID must be that of the request being answered, or the requester cannot match the
// two.
bool UavcanTestPeer::respond(sim::Time at, uint8_t destination, uint8_t data_type_id, uint8_t transfer_id,
                             uint8_t priority, const std::vector<uint8_t>& payload) {
    return service(at, destination, data_type_id, transfer_id, priority, CanardResponse, payload);
}

bool UavcanTestPeer::service(sim::Time at, uint8_t destination, uint8_t data_type_id, uint8_t transfer_id,
                             uint8_t priority, CanardRequestResponse kind, const std::vector<uint8_t>& payload) {
    const int16_t r = canardRequestOrRespond(&canard_, destination, signature_of(true, data_type_id), data_type_id,
                                             &transfer_id, priority, kind, payload.data(), uint16_t(payload.size()));
    flush(at);
    return r > 0;
}

// A service's requests and responses share one data type ID, so the type is needed to tell them
// apart.
std::vector<PeerTransfer> UavcanTestPeer::of(uint16_t data_type_id, CanardTransferType type) const {
    std::vector<PeerTransfer> out;
    for (const PeerTransfer& t : transfers) {
        if (t.data_type_id == data_type_id && t.type == type) out.push_back(t);
    }
    return out;
}

TimedAction::TimedAction(std::function<void(sim::Time)> fn, sim::Runner& runner) : fn_(std::move(fn)), runner_(runner) {
    runner_.add_source(this);
}
TimedAction::~TimedAction() { runner_.remove_source(this); }
sim::Time TimedAction::next_event() const { return at; }
void TimedAction::on_time(sim::Time now) {
    // Cleared before the call, so that a new time set inside fn_ survives; if fn_ sets none, the
    // action stays idle.
    at = sim::kNever;
    fn_(now);
}

std::vector<uint8_t> node_unique_id(const uint32_t w[3]) {
    std::vector<uint8_t> id(16, 0);
    for (int i = 0; i < 3; ++i) {
        // Each word goes in low byte first: 0x11223344 in w[0] gives 44 33 22 11 in hex. The three
        // words fill bytes 0 to 11, and the last four stay zero.
        for (int b = 0; b < 4; ++b) id[size_t(4 * i + b)] = uint8_t(w[i] >> (8 * b));
    }
    return id;
}

}  // namespace testsupport
