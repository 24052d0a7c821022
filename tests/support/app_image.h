// Places an application image (from tools/imagelib) in the modelled flash
// at the application base, as a programmer would: the rest of the
// application area stays erased.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "machine.h"

namespace testsupport {

constexpr uint32_t kAppAreaOffset = 0x9000;  // from the flash base
constexpr uint32_t kAppAreaBytes = 0x37000;

inline void write_app_image(const std::vector<uint8_t>& image) {
    uint8_t* area = sim::machine().flash() + kAppAreaOffset;
    std::memset(area, 0xFF, kAppAreaBytes);
    if (image.empty()) return;
    std::memcpy(area, image.data(), image.size() < kAppAreaBytes ? image.size() : kAppAreaBytes);
}

}  // namespace testsupport
