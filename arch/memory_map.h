// Addresses of the memory map that start-up code and linker script share.
#pragma once

#include <cstdint>

namespace memory_map {

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashEnd = 0x08040000;
constexpr uint32_t kCrashLogBase = 0x08005500;
constexpr uint32_t kCrashLogEnd = 0x08008000;
constexpr uint32_t kAppBase = 0x08009000;

constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kHandoffEnd = 0x20000100;  // start-up neither clears nor fills below
constexpr uint32_t kMainStackBase = 0x20000100;
constexpr uint32_t kMainStackEnd = 0x20000700;
constexpr uint32_t kProcessStackBase = 0x20000700;
constexpr uint32_t kProcessStackEnd = 0x20002300;
constexpr uint32_t kDataBase = 0x20002300;
constexpr uint32_t kHeapEnd = 0x20018000;
constexpr uint32_t kSramEnd = 0x20018000;

constexpr uint32_t kStackFill = 0x55555555;

}  // namespace memory_map
