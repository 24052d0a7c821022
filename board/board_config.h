// Build-time settings of this board. A board maker adapts this file (the
// board type an image must be built for, the node name on the CAN bus and
// the stay-resident windows of the boot decision) and, for the split of
// flash between loader and application, arch/memory_map.h with the linker
// script.
#pragma once

#include <cstdint>

#include "arch/memory_map.h"

namespace board_config {

// Board type: an image is started only if its descriptor names this value,
// and the CAN node reports it as its hardware version.
constexpr uint16_t kBoardType = 0x0131;
constexpr uint32_t kBoardRevision = 0;

// The status LED: pin 1 of GPIO port A (PA1), lit when driven high. The
// port is named by its index (A = 0) so that this header needs no register
// map; stm32g4::gpio_base turns it into the register block.
constexpr int kStatusLedPortIndex = 0;
constexpr uint32_t kStatusLedPinNumber = 1;
constexpr uint32_t kStatusLedPin = 1u << kStatusLedPinNumber;  // as a GPIO_ODR / GPIO_BSRR mask

// UAVCAN node name (19 characters, no terminator counted).
constexpr char kNodeName[] = "org.orvel.g4canboot";
constexpr uint32_t kNodeNameLength = sizeof(kNodeName) - 1;

// Flash split, from the memory map: the loader owns the first 36 KB, the
// application the rest.
constexpr uint32_t kFlashBase = memory_map::kFlashBase;
constexpr uint32_t kFlashSize = memory_map::kFlashSize;
constexpr uint32_t kLoaderSize = memory_map::kLoaderSize;
constexpr uint32_t kAppBase = memory_map::kAppBase;
constexpr uint32_t kAppAreaSize = memory_map::kAppAreaSize;
constexpr uint32_t kAppEnd = memory_map::kFlashEnd;
constexpr uint32_t kExternalFlashSize = 0;

// Stay-resident windows of the boot decision, in milliseconds.
constexpr uint32_t kStayResidentMs = 2500;
constexpr uint32_t kStayResidentCanNodeMs = 10000;

static_assert(kNodeNameLength == 19, "the node name is 19 characters");
// The host tools' image library states the area size again on its own.
static_assert(kAppAreaSize == 0x37000, "the application area fills flash after the loader");

}  // namespace board_config

// The board's identity as the image check, the serial protocol (four
// little-endian words) and the flash interface's callers see it.
struct BoardInfo {
    uint32_t board_type;
    uint32_t board_rev;
    uint32_t fw_size;    // bytes of the application area
    uint32_t extf_size;  // bytes of external flash
};

inline constexpr BoardInfo board_info = {
    board_config::kBoardType,
    board_config::kBoardRevision,
    board_config::kAppAreaSize,
    board_config::kExternalFlashSize,
};
