#include "bus_peer_node.h"

#include <algorithm>

#include "tools/canlink/wire_frame.h"

namespace testsupport {

namespace {

constexpr uint64_t kBitrate = 1000000;
constexpr sim::Time kNsPerUs = 1000;
constexpr uint32_t kPerMille = 1000;
constexpr uint8_t kStartOfTransfer = 0x80;  // tail byte

bool starts_transfer(const uavcan_peers::PeerFrame& f) {
    return f.dlc > 0 && (f.data[f.dlc - 1u] & kStartOfTransfer) != 0;
}

}  // namespace

uint64_t BusPeerNode::now_us() const { return runner_.context().now() / kNsPerUs; }

BusPeerNode::BusPeerNode(const std::string& name, uint8_t node_id, sim::Runner& runner)
    : runner_(runner),
      wire_(runner.context(), name, kBitrate),
      node_(node_id),
      poller_(
          [this](sim::Time now) {
              node_.poll(now_us());
              poller_.at = now + kDefaultPollPeriod;
          },
          runner) {
    node_.set_frame_out([this](const uavcan_peers::PeerFrame& f) { send(f); });
    wire_.on_frame = [this](sim::CanPeer&, const sim::CanPeer::Received& r) { take(r); };
    poller_.at = runner_.context().now();
    attach();
}

BusPeerNode::~BusPeerNode() { detach(); }

void BusPeerNode::detach() {
    if (attached_) runner_.can_bus().detach(&wire_);
    attached_ = false;
}

void BusPeerNode::attach() {
    if (!attached_) runner_.can_bus().attach(&wire_);
    attached_ = true;
}

void BusPeerNode::set_latency(sim::Time min, sim::Time max) {
    latency_min_ = min;
    latency_max_ = std::max(min, max);
}

void BusPeerNode::set_faults(const BusPeerFaults& faults) {
    faults_ = faults;
    // The xorshift in next_random() maps zero to zero for ever, so seed 0 becomes 1.
    random_state_ = faults.seed == 0 ? 1 : faults.seed;
}

uint32_t BusPeerNode::next_random() {
    random_state_ ^= random_state_ << 13;
    random_state_ ^= random_state_ >> 17;
    random_state_ ^= random_state_ << 5;
    return random_state_;
}

// A zero rate draws nothing, leaving the random sequence untouched.
bool BusPeerNode::roll(uint32_t per_mille) { return per_mille != 0 && next_random() % kPerMille < per_mille; }

void BusPeerNode::send(const uavcan_peers::PeerFrame& f) {
    const sim::Time now = runner_.context().now();
    if (starts_transfer(f)) {
        const sim::Time spread = latency_max_ - latency_min_;
        const sim::Time latency = latency_min_ + (spread == 0 ? 0 : sim::Time(next_random()) % (spread + 1));
        last_due_ = std::max(last_due_, now + latency);
    }
    last_due_ = std::max(last_due_, now);
    if (roll(faults_.loss_per_mille)) {
        ++frames_lost_;
        return;
    }
    const sim::CanWireFrame w = canlink::to_wire(f);
    wire_.send_at(last_due_, w);
    if (roll(faults_.duplicate_per_mille)) {
        ++frames_duplicated_;
        wire_.send_at(last_due_, w);
    }
}

void BusPeerNode::take(const sim::CanPeer::Received& r) {
    if (roll(faults_.loss_per_mille)) {
        ++frames_lost_;
        return;
    }
    node_.receive(canlink::from_wire(r.frame), now_us());
}

}  // namespace testsupport
