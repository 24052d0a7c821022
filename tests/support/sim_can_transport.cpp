/*
 * Connects a host tool's blocking frame calls to a node on the modelled CAN bus. The node's
 * callback converts each arriving frame into rx_, and receive hands them out oldest first; send
 * converts the other way and queues on the node.
 */
#include "sim_can_transport.h"

#include <algorithm>
#include <stdexcept>

#include "tools/canlink/wire_frame.h"

namespace testsupport {

namespace {
constexpr uint64_t kBitrate = 1000000;
constexpr uint64_t kNsPerUs = 1000;
}  // namespace

SimCanTransport::SimCanTransport(sim::PeerApi& api, const std::string& name, sim::Runner& runner)
    : api_(api), runner_(runner), wire_(runner.context(), name, kBitrate) {
    wire_.on_frame = [this](sim::CanPeer&, const sim::CanPeer::Received& r) {
        rx_.push_back(canlink::from_wire(r.frame));
    };
    runner_.can_bus().attach(&wire_);
    attached_ = true;
}

SimCanTransport::~SimCanTransport() { close(); }

void SimCanTransport::close() {
    if (attached_) runner_.can_bus().detach(&wire_);
    attached_ = false;
}

bool SimCanTransport::send(const canlink::Frame& frame) {
    if (!attached_ || !frame.valid()) return false;
    wire_.send(canlink::to_wire(frame));
    return true;
}

// Frames already in rx_ are handed out even after the board's run has ended; only an empty queue
// throws. A time-out of 0 just looks at the queue, without waiting in virtual time.
std::optional<canlink::Frame> SimCanTransport::receive(uint32_t timeout_ms) {
    if (!attached_) return std::nullopt;
    // The tool's clock stands still once the board's run is over: stop it.
    if (rx_.empty() && api_.board_ended()) throw std::runtime_error("the board's run ended under the transport");
    if (rx_.empty() && timeout_ms > 0) api_.wait_for([this] { return !rx_.empty(); }, api_.now() + sim::ms(timeout_ms));
    if (rx_.empty()) return std::nullopt;
    canlink::Frame f = rx_.front();
    rx_.pop_front();
    return f;
}

uint64_t SimCanTransport::now_us() const { return api_.now() / kNsPerUs; }

}  // namespace testsupport
