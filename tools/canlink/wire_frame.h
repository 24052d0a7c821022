// The one conversion between the host tools' CAN frame and the bus
// model's frame (sim/can_bus.h), for host code that joins the modelled bus.
// Header only: canlink itself does not depend on the model.
#pragma once

#include <algorithm>

#include "can_bus.h"
#include "frame.h"

namespace canlink {

// A classic frame for the modelled bus: the first dlc data bytes are sent.
inline sim::CanWireFrame to_wire(const Frame& f) {
    sim::CanWireFrame w;
    w.id = f.id;
    w.extended = f.extended;
    w.remote = f.rtr;
    w.dlc = f.dlc;
    std::copy(f.data.begin(), f.data.begin() + std::min<uint8_t>(f.dlc, kMaxDlc), w.data);
    return w;
}

// A frame off the modelled bus: the bytes it carries (none for a remote
// frame), at most 8 of them: an FD frame's data beyond that does not fit a
// host frame. A remote frame keeps its dlc.
inline Frame from_wire(const sim::CanWireFrame& w) {
    Frame f;
    f.id = w.id;
    f.extended = w.extended;
    f.rtr = w.remote;
    const uint8_t len = std::min<uint8_t>(w.data_len(), kMaxDlc);
    f.dlc = w.remote ? std::min<uint8_t>(w.dlc, kMaxDlc) : len;
    std::copy(w.data, w.data + len, f.data.begin());
    return f;
}

}  // namespace canlink
