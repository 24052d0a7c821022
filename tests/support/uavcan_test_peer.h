// A scripted UAVCAN v0 node on the modelled board's CAN bus, for tests: it
// sends transfers at given virtual times and keeps every transfer (and
// frame) it receives, through its own canard instance. It knows nothing of
// the firmware: what it sees is what a node on the wire would see.
//
// Each peer here lives on a runner (sim/runner.h): it joins the runner's
// CAN bus and reads its virtual time, and the runner calls its timed
// actions. A test's Runner (runner_fixture.h) converts to one.
//
// Every transfer type the loader sends or serves is known to it (their
// signatures seed the multi-frame CRC); others are not received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "can_bus.h"
#include "canard/canard.h"
#include "runner.h"

namespace testsupport {

struct PeerTransfer {
    sim::Time t = 0;  // completion of its last frame
    uint16_t data_type_id = 0;
    CanardTransferType type = CanardTransferTypeBroadcast;
    uint8_t source = 0;  // 0: anonymous
    uint8_t transfer_id = 0;
    uint8_t priority = 0;
    std::vector<uint8_t> payload;
};

class UavcanTestPeer {
public:
    // Joins the runner's bus at 1 Mbit/s with `node_id` (0: anonymous).
    UavcanTestPeer(const std::string& name, uint8_t node_id, sim::Runner& runner);
    ~UavcanTestPeer();
    UavcanTestPeer(const UavcanTestPeer&) = delete;
    UavcanTestPeer& operator=(const UavcanTestPeer&) = delete;

    // Leaves or rejoins the bus (frames queued meanwhile wait).
    void detach();
    void attach();

    // Queue a transfer whose frames contend from `at` (virtual time). The
    // transfer ID is the caller's. False when canard refused it.
    bool broadcast(sim::Time at, uint16_t data_type_id, uint8_t transfer_id, uint8_t priority,
                   const std::vector<uint8_t>& payload);
    bool request(sim::Time at, uint8_t destination, uint8_t data_type_id, uint8_t transfer_id, uint8_t priority,
                 const std::vector<uint8_t>& payload);
    bool respond(sim::Time at, uint8_t destination, uint8_t data_type_id, uint8_t transfer_id, uint8_t priority,
                 const std::vector<uint8_t>& payload);

    // Every complete transfer received, in order, and every frame.
    std::vector<PeerTransfer> transfers;
    const std::vector<sim::CanPeer::Received>& frames() const { return wire_.received(); }
    // Called for each transfer as it completes (may queue answers).
    std::function<void(UavcanTestPeer&, const PeerTransfer&)> on_transfer;

    // Transfers received of one kind.
    std::vector<PeerTransfer> of(uint16_t data_type_id, CanardTransferType type) const;
    sim::CanPeer& wire() { return wire_; }

private:
    bool service(sim::Time at, uint8_t destination, uint8_t data_type_id, uint8_t transfer_id, uint8_t priority,
                 CanardRequestResponse kind, const std::vector<uint8_t>& payload);
    static bool accept(const CanardInstance* ins, uint64_t* signature, uint16_t data_type_id,
                       CanardTransferType type, uint8_t source);
    static void reception(CanardInstance* ins, CanardRxTransfer* transfer);
    void on_frame(const sim::CanPeer::Received& r);
    void flush(sim::Time at);

    sim::Runner& runner_;
    sim::CanPeer wire_;
    CanardInstance canard_{};
    alignas(8) uint8_t pool_[16384] = {};
    bool attached_ = false;
};

// Runs `fn` at a virtual time on the modelled board, as one more event
// source of the runner (`at` may be moved from inside fn; kNever:
// idle).
class TimedAction : public sim::EventSource {
public:
    explicit TimedAction(std::function<void(sim::Time)> fn, sim::Runner& runner);
    ~TimedAction() override;
    TimedAction(const TimedAction&) = delete;
    TimedAction& operator=(const TimedAction&) = delete;
    sim::Time at = sim::kNever;
    sim::Time next_event() const override;
    void on_time(sim::Time now) override;

private:
    std::function<void(sim::Time)> fn_;
    sim::Runner& runner_;
};

// The 16-byte node unique ID of a board whose chip ID words are w[0..2].
std::vector<uint8_t> node_unique_id(const uint32_t w[3]);

}  // namespace testsupport
