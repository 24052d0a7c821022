// BeginFirmwareUpdateClient: calls uavcan.protocol.file.BeginFirmwareUpdate
// on a node, telling it to fetch an image from a file server, and waits for
// its answer. One call at a time; hosted on a PeerNode with a node ID.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "peer_node.h"

namespace uavcan_peers {

// uavcan.protocol.file.BeginFirmwareUpdate error values.
constexpr uint8_t kBeginUpdateOk = 0;
constexpr uint8_t kBeginUpdateInvalidMode = 1;
constexpr uint8_t kBeginUpdateInProgress = 2;
constexpr uint8_t kBeginUpdateUnknown = 255;

class BeginFirmwareUpdateClient : public PeerService {
public:
    // The standard's time a client waits for a response.
    static constexpr uint64_t kResponseTimeoutUs = 1000000;
    static constexpr uint8_t kDefaultPriority = 30;

    enum class State : uint8_t { Idle, Waiting, Answered, TimedOut };
    struct Result {
        State state = State::Idle;
        uint8_t target_node_id = 0;
        uint8_t error = 0;    // when Answered
        std::string message;  // the optional error message, when Answered
    };
    using OnResult = std::function<void(const Result&)>;

    // Sends the request to `target`: fetch `path` (at most 200 bytes) from
    // `file_server_node_id` (0: from the caller's node). False, and nothing
    // sent, while a call is waiting, when the path is too long or when the
    // node cannot send (anonymous, pool full); else Waiting until the
    // answer or the time-out.
    bool call(PeerNode& node, uint8_t target, uint8_t file_server_node_id, const std::string& path,
              uint8_t priority = kDefaultPriority);

    const Result& result() const { return result_; }
    // Called when a call ends (Answered or TimedOut).
    void on_result(OnResult callback) { on_result_ = std::move(callback); }

    bool accepts(uint16_t data_type_id, CanardTransferType type, uint8_t source_node_id,
                 uint64_t* signature) const override;
    void on_transfer(PeerNode& node, const CanardRxTransfer& transfer) override;
    void poll(PeerNode& node, uint64_t now_us) override;

private:
    void finish(State state);

    Result result_;
    OnResult on_result_;
    uint64_t sent_us_ = 0;
    uint8_t transfer_id_ = 0;              // of the call waiting
    std::map<uint8_t, uint8_t> next_tid_;  // per target
};

}  // namespace uavcan_peers
