// The one way host tools reach a CAN bus: the UAVCAN peers, the allocator,
// the file server and the update logic talk to a FrameTransport and never
// know whether it is an SLCAN adapter, SocketCAN or the modelled bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame.h"

namespace canlink {

class FrameTransport {
public:
    virtual ~FrameTransport() = default;

    // Puts one frame on the bus. False when the frame is invalid, the
    // transport is closed, or the device would not take it; never retries.
    virtual bool send(const Frame& frame) = 0;

    // The next frame from the bus, waiting up to timeout_ms for it (0 only
    // looks); nullopt when none came or the transport is closed.
    virtual std::optional<Frame> receive(uint32_t timeout_ms) = 0;

    // What this transport is attached to, for messages ("slcan:/dev/ttyACM0").
    virtual std::string name() const = 0;

    // Leaves the bus and releases the device. Later calls fail; safe to
    // call twice.
    virtual void close() = 0;
};

}  // namespace canlink
