// Joins a PeerNode to a frame transport: any object with
//     bool send(const canlink::Frame&);
//     std::optional<canlink::Frame> receive(uint32_t timeout_ms);
// as the host tools' bus transports have. The node never learns which bus
// it is on; time comes from the caller's clock, so a real bus runs in real
// time and a test transport in whatever time the test steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "peer_frame.h"
#include "peer_node.h"

namespace uavcan_peers {

// Sets the node's frame-out to `transport.send`. A frame the transport
// refuses is lost, as on a bus; the protocols recover by their time-outs.
// The transport must outlive the node's use of it.
template <typename Transport>
void attach_transport(PeerNode& node, Transport& transport) {
    node.set_frame_out([&transport](const PeerFrame& f) { (void)transport.send(f); });
}

// One step of a node on a transport: waits up to `timeout_ms` for a frame,
// takes it and every frame already waiting, each stamped with `clock()`
// (microseconds), then polls the node. Returns the frames taken.
template <typename Transport, typename Clock>
size_t pump_transport(PeerNode& node, Transport& transport, Clock&& clock, uint32_t timeout_ms) {
    size_t taken = 0;
    for (uint32_t wait = timeout_ms;; wait = 0) {
        const auto frame = transport.receive(wait);
        if (!frame) break;
        node.receive(*frame, clock());
        ++taken;
    }
    node.poll(clock());
    return taken;
}

}  // namespace uavcan_peers
