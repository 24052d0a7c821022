// One classic CAN frame as the peers give and take it: the same fields as
// the host tools' bus frames, so an adapter to any transport is a field
// copy (see to_link_frame / from_link_frame).
#pragma once

#include <array>
#include <cstdint>

#include "canard/canard.h"

namespace uavcan_peers {

struct PeerFrame {
    uint32_t id = 0;  // 11 bits, or 29 with `extended`
    bool extended = false;
    bool rtr = false;
    uint8_t dlc = 0;  // 0..8
    std::array<uint8_t, CANARD_CAN_FRAME_MAX_DATA_LEN> data{};
};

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
    out.id = (f.id & CANARD_CAN_EXT_ID_MASK) | (f.extended ? CANARD_CAN_FRAME_EFF : 0) |
             (f.rtr ? CANARD_CAN_FRAME_RTR : 0);
    out.data_len = f.dlc > CANARD_CAN_FRAME_MAX_DATA_LEN ? CANARD_CAN_FRAME_MAX_DATA_LEN : f.dlc;
    for (uint8_t i = 0; i < out.data_len; ++i) out.data[i] = f.data[i];
    return out;
}

// Field copies to and from a transport's frame type: anything with `id`,
// `extended`, `rtr`, `dlc` and an indexable `data` of 8 bytes.
template <typename LinkFrame>
LinkFrame to_link_frame(const PeerFrame& f) {
    LinkFrame out{};
    out.id = f.id;
    out.extended = f.extended;
    out.rtr = f.rtr;
    out.dlc = f.dlc;
    for (uint8_t i = 0; i < f.dlc && i < CANARD_CAN_FRAME_MAX_DATA_LEN; ++i) out.data[i] = f.data[i];
    return out;
}

template <typename LinkFrame>
PeerFrame from_link_frame(const LinkFrame& f) {
    PeerFrame out;
    out.id = f.id;
    out.extended = f.extended;
    out.rtr = f.rtr;
    out.dlc = f.dlc;
    for (uint8_t i = 0; i < f.dlc && i < CANARD_CAN_FRAME_MAX_DATA_LEN; ++i) out.data[i] = f.data[i];
    return out;
}

}  // namespace uavcan_peers
