/*
 * Wires the UAVCAN peers to the simulated bus and the runner's event loop. Frames from the bus
 * pass through heard() into node_, which the allocator and monitor are attached to, and frames
 * node_ emits leave through bus_node_. Callbacks set in the constructor turn what the two learn
 * into timeline records. Nothing is on the bus or polled until attach().
 */
#include "builtin_peers.h"

#include <cstdio>
#include <string>

#include "wire_frame.h"

namespace blsim {

namespace {

constexpr sim::Time kNsPerUs = 1000;

// Rounds down: 1999 ns gives 1 us.
uint64_t to_us(sim::Time t) { return t / kNsPerUs; }

// Two digits per byte, zero-padded, so 0x0a gives "0a" and the length stays fixed; digits[3]
// leaves room for the terminator.
std::string hex(const uavcan_peers::UniqueId& id) {
    std::string out;
    for (uint8_t b : id) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

sim::Event::Field number(const char* key, uint64_t value) { return {key, std::to_string(value), false}; }

void note_allocated(sim::ModelContext& ctx, const uavcan_peers::AllocationEntry& e) {
    ctx.record("node_id_allocated", {{"unique_id", hex(e.unique_id), true}, number("node_id", e.node_id)});
}

void note_status(sim::ModelContext& ctx, const uavcan_peers::NodeRecord& r) {
    ctx.record("node_status", {number("node_id", r.node_id), number("mode", r.status.mode),
                               number("health", r.status.health),
                               number("status_code", r.status.vendor_specific_status_code),
                               number("uptime_s", r.status.uptime_sec)});
}

void note_info(sim::ModelContext& ctx, const uavcan_peers::NodeRecord& r) {
    ctx.record("node_info",
               {number("node_id", r.node_id), {"name", r.name, true}, {"unique_id", hex(r.unique_id), true}});
}

}  // namespace

bool valid_peers_node_id(uint64_t node_id) { return node_id >= CANARD_MIN_NODE_ID && node_id <= CANARD_MAX_NODE_ID; }

BuiltinPeers::BuiltinPeers(sim::Runner& runner, uint8_t node_id)
    : runner_(runner), bus_node_("uavcan peers", false), node_(node_id) {
    node_.set_frame_out([this](const uavcan_peers::PeerFrame& f) {
        // A full queue loses the frame, as a busy controller would; the
        // exchanges recover by their time-outs.
        (void)bus_node_.send_at(runner_.now(), canlink::to_wire(f));
    });
    node_.attach(&allocator_);
    node_.attach(&monitor_);
    // The callbacks copy this pointer, not the local variable, so the context must outlive them.
    sim::ModelContext* ctx = &runner_.context();
    allocator_.on_allocated([ctx](const uavcan_peers::AllocationEntry& e) { note_allocated(*ctx, e); });
    monitor_.on_status([ctx](const uavcan_peers::NodeRecord& r) { note_status(*ctx, r); });
    monitor_.on_info([ctx](const uavcan_peers::NodeRecord& r) { note_info(*ctx, r); });
    bus_node_.on_received = [this](sim::Time t, const sim::CanWireFrame& f) { heard(t, f); };
    bus_node_.on_sent = [this](sim::Time t, const sim::CanWireFrame& f) {
        if (on_frame) on_frame(t, f);
    };
}

BuiltinPeers::~BuiltinPeers() { detach(); }

// A repeated call does nothing. The first poll is due at the current time, not one period later.
void BuiltinPeers::attach() {
    if (attached_) return;
    attached_ = true;
    runner_.can_bus().attach(&bus_node_);
    next_poll_ = runner_.now();
    runner_.add_source(this);
}

// Safe to repeat, which lets the destructor call it unconditionally.
void BuiltinPeers::detach() {
    if (!attached_) return;
    attached_ = false;
    runner_.remove_source(this);
    runner_.can_bus().detach(&bus_node_);
    bus_node_.clear();
    next_poll_ = sim::kNever;
}

// on_frame runs first, so a log has the frame before the peers react to it.
void BuiltinPeers::heard(sim::Time t, const sim::CanWireFrame& f) {
    if (on_frame) on_frame(t, f);
    node_.receive(canlink::from_wire(f), to_us(t));
}

void BuiltinPeers::on_time(sim::Time now) {
    node_.poll(to_us(now));
    // Counted from the actual call: a poll at 25 ms sets the next for 35 ms.
    next_poll_ = now + kPollPeriod;
}

}  // namespace blsim
