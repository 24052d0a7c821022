// Places an application image (from tools/imagelib) in the host runner's
// flash at the application base, as a programmer would: the rest of the
// application area stays erased. Builds the images of this board.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "board/board_config.h"
#include "machine.h"
#include "tools/imagelib/imagelib.h"

namespace testsupport {

constexpr uint32_t kAppAreaOffset = 0x9000;  // from the flash base
constexpr uint32_t kAppAreaBytes = 0x37000;

inline void write_app_image(const std::vector<uint8_t>& image) {
    uint8_t* area = sim::machine().flash() + kAppAreaOffset;
    std::memset(area, 0xFF, kAppAreaBytes);
    if (image.empty()) return;
    std::memcpy(area, image.data(), image.size() < kAppAreaBytes ? image.size() : kAppAreaBytes);
}

constexpr uint32_t kEntryOffset = 0x101;  // just past the vector table, Thumb

// A stamped image for this board, `length` bytes long, whose reset vector
// is kAppBase + entry_offset (an odd offset: Thumb).
inline std::vector<uint8_t> board_image(uint32_t length, uint32_t entry_offset = kEntryOffset) {
    imagelib::ImageRecipe recipe;
    recipe.length = length;
    recipe.board_type = board_config::kBoardType;
    recipe.entry = imagelib::kAppBase + entry_offset;
    return imagelib::build_image(recipe);
}

}  // namespace testsupport
