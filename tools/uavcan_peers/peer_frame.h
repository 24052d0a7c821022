// The frames the peers give and take are the host tools' one CAN frame
// type, so any transport carries them as they are; here only the
// conversions to and from canard's frame.
#pragma once

#include <array>
#include <cstdint>

#include "canard/canard.h"
#include "frame.h"

namespace uavcan_peers {

using PeerFrame = canlink::Frame;

// The frame canard queued, as a bus frame (always extended, never remote).
inline PeerFrame from_canard(const CanardCANFrame& f) {
    PeerFrame out;
    out.id = f.id & CANARD_CAN_EXT_ID_MASK;
    out.extended = (f.id & CANARD_CAN_FRAME_EFF) != 0;
    out.rtr = (f.id & CANARD_CAN_FRAME_RTR) != 0;
    out.dlc = f.data_len > CANARD_CAN_FRAME_MAX_DATA_LEN ? CANARD_CAN_FRAME_MAX_DATA_LEN : f.data_len;
    for (uint8_t i = 0; i < out.dlc; ++i) out.data[i] = f.data[i];
    return out;
}

// A bus frame for canardHandleRxFrame; canard itself drops standard and
// remote frames.
inline CanardCANFrame to_canard(const PeerFrame& f) {
    CanardCANFrame out{};
    out.id =
        (f.id & CANARD_CAN_EXT_ID_MASK) | (f.extended ? CANARD_CAN_FRAME_EFF : 0) | (f.rtr ? CANARD_CAN_FRAME_RTR : 0);
    out.data_len = f.dlc > CANARD_CAN_FRAME_MAX_DATA_LEN ? CANARD_CAN_FRAME_MAX_DATA_LEN : f.dlc;
    for (uint8_t i = 0; i < out.data_len; ++i) out.data[i] = f.data[i];
    return out;
}

}  // namespace uavcan_peers
