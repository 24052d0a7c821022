// The one way host tools reach a CAN bus: the UAVCAN peers, the allocator,
// the file server and the update logic talk to a FrameTransport and never
// know whether it is an SLCAN adapter, SocketCAN or the modelled bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frame.h"

namespace canlink {

class FrameTransport {
public:
    virtual ~FrameTransport() = default;

    // Hands one frame to the bus. A transport that learns whether its
    // device took the frame keeps it until then and sends it again when it
    // was refused, in order with the frames after it; the frame then leaves
    // during later send() and receive() calls. False when the frame is
    // invalid, the transport is closed or has failed, or too many frames
    // are waiting already.
    virtual bool send(const Frame& frame) = 0;

    // The next frame from the bus, waiting up to timeout_ms for it (0 only
    // looks); nullopt when none came or the transport is closed.
    virtual std::optional<Frame> receive(uint32_t timeout_ms) = 0;

    // What this transport is attached to, for messages ("slcan:/dev/ttyACM0").
    virtual std::string name() const = 0;

    // Leaves the bus and releases the device. Later calls fail; safe to
    // call twice.
    virtual void close() = 0;

    // Frames send() took that the device has not taken yet (written and
    // unanswered, or waiting to be written). A sender that wants its frames
    // on their way before it makes more waits for this to fall.
    virtual size_t backlog() const { return 0; }

    // Non-empty once the device has gone away (unplugged, its process
    // ended, the interface went down): says so in a sentence. Sending and
    // receiving fail from then on.
    virtual std::string failure() const { return {}; }

    // A sentence about trouble the transport worked around or gave up on
    // (an adapter that keeps refusing frames), once per occurrence; empty
    // when there is nothing new.
    virtual std::string take_notice() { return {}; }
};

}  // namespace canlink
