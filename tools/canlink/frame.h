// One classic CAN frame as the host tools see it, whatever bus it came from.
#pragma once

#include <array>
#include <cstdint>

namespace canlink {

constexpr uint32_t kMaxStandardId = 0x7FF;       // 11 bits
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;  // 29 bits
constexpr uint8_t kMaxDlc = 8;

struct Frame {
    uint32_t id = 0;  // 11 bits, or 29 with `extended`
    bool extended = false;
    bool rtr = false;  // remote request: carries a dlc but no data
    uint8_t dlc = 0;   // 0..8
    std::array<uint8_t, kMaxDlc> data{};

    // True when the id fits its format and dlc is at most 8.
    bool valid() const { return dlc <= kMaxDlc && id <= (extended ? kMaxExtendedId : kMaxStandardId); }
};

// Compares what a bus carries: id, format, kind, dlc and the first dlc
// data bytes (none for a remote request).
inline bool operator==(const Frame& a, const Frame& b) {
    if (a.id != b.id || a.extended != b.extended || a.rtr != b.rtr || a.dlc != b.dlc) return false;
    if (a.rtr) return true;
    for (uint8_t i = 0; i < a.dlc && i < kMaxDlc; ++i)
        if (a.data[i] != b.data[i]) return false;
    return true;
}
inline bool operator!=(const Frame& a, const Frame& b) { return !(a == b); }

}  // namespace canlink
