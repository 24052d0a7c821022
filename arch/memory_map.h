// The memory map: the flash geometry, the split of flash between loader and
// application, and the SRAM layout. This header and the linker script
// (arch/target/bootloader.ld) are the only places these are stated; every
// other size, page count and address derives from the constants here, and
// the chip build's link fails when the linker script's regions disagree.
#pragma once

#include <cstdint>

namespace memory_map {

// One bank of 128 pages of 2 KB.
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashPageSize = 2048;
constexpr uint32_t kFlashPageCount = 128;
constexpr uint32_t kFlashSize = kFlashPageSize * kFlashPageCount;
constexpr uint32_t kFlashEnd = kFlashBase + kFlashSize;

// The loader's image, its crash log, and from kAppBase the application.
constexpr uint32_t kCrashLogBase = 0x08005500;
constexpr uint32_t kCrashLogEnd = 0x08008000;
constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kLoaderSize = kAppBase - kFlashBase;
constexpr uint32_t kAppAreaSize = kFlashEnd - kAppBase;
constexpr uint32_t kAppFirstPage = kLoaderSize / kFlashPageSize;

static_assert(kLoaderSize % kFlashPageSize == 0, "the application area starts on a page");
static_assert(kAppBase % 512 == 0, "VTOR needs the application's vector table 512-byte aligned");

constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kHandoffEnd = 0x20000100;  // start-up neither clears nor fills below
constexpr uint32_t kMainStackBase = 0x20000100;
constexpr uint32_t kMainStackEnd = 0x20000700;
constexpr uint32_t kProcessStackBase = 0x20000700;
constexpr uint32_t kProcessStackEnd = 0x20002300;
constexpr uint32_t kDataBase = 0x20002300;
constexpr uint32_t kHeapEnd = 0x20017E00;
// The copy of the vector table that VTOR points at while the loader runs
// (120 entries; VTOR needs it aligned to 512 bytes), at the top of SRAM. An
// application started later may overwrite it: by then VTOR is its own.
constexpr uint32_t kRamVectorsBase = 0x20017E00;
constexpr uint32_t kRamVectorsSize = 0x200;
constexpr uint32_t kSramEnd = 0x20018000;

static_assert(kRamVectorsBase % kRamVectorsSize == 0, "VTOR needs the table aligned to 512 bytes");
static_assert(kRamVectorsBase + kRamVectorsSize == kSramEnd, "the table ends SRAM");

constexpr uint32_t kStackFill = 0x55555555;

}  // namespace memory_map
