// Driver of the STM32G4 embedded flash controller (FLASH at 0x40022000) for
// the board's single bank of 128 pages of 2048 bytes (0x08000000-0x08040000).
//
// It erases one page at a time and checks the erase by reading the page
// back, tests pages for blankness, and programs 64-bit double words with a
// read-back check. The controller is unlocked only for the length of one
// erase or write, or for a whole keep-unlocked span. While it is unlocked the
// flash data cache is off; every lock resets and re-enables it.
//
// Main thread only: no kernel lock is taken and interrupts stay enabled.
// While the controller is busy the CPU waits in SRAM code, so interrupts
// whose handlers are in SRAM keep running; code fetched from the bank
// (everything else) would stall until the operation ends. Nothing here
// knows the loader's layout.
#pragma once

#include <cstdint>

// Number of flash pages: always 128.
uint32_t stm32_flash_getnumpages();

// Size of a page in bytes: 2048 for any page number, even one past the end.
uint32_t stm32_flash_getpagesize(uint32_t page);

// Start address of page 0..127 (0x08000000 + page * 2048); 0 for any other.
uint32_t stm32_flash_getpageaddr(uint32_t page);

// True when every word of the page reads 0xFFFFFFFF. False for page > 127.
// Only reads flash; never touches a register.
bool stm32_flash_ispageerased(uint32_t page);

// Erases one page and returns whether it then reads back blank. The status
// flags are not examined and the erase is not retried. Page > 127: false
// with no register touched. Waits for the controller without a time-out.
bool stm32_flash_erasepage(uint32_t page);

// Programs `count` bytes from `buf` (32-bit words, two per double word) at
// flash address `addr`. Returns true when every byte of the range holds the
// data afterwards.
// - addr or count not a multiple of 8: false, code 819, nothing done.
// - addr + count beyond 0x08040000: false, code 824, nothing done.
// - Leading double words that already hold their data are skipped by reading
//   alone; if all do, it returns true without unlocking.
// - A double word that reads back different: false, code 864 with its
//   address, source and remaining count in the diagnostic words. Double
//   words before it stay programmed; a retry of the range skips them.
// Once programming has started every later double word is programmed.
bool stm32_flash_write(uint32_t addr, const void* buf, uint32_t count);

// Starts (true) or ends (false) a keep-unlocked span for bulk work: the
// controller is unlocked once and stays so, with the data cache off, until
// the span ends with a full lock. Calls are not counted: one false ends any
// number of true; a repeated call with the current state does nothing.
void stm32_flash_keep_unlocked(bool set);

// Diagnostics of the last failed stm32_flash_write, for a debugger; zero at
// start, never read by the system. Line codes: kFlashFailMisaligned (819),
// kFlashFailPastEnd (824), kFlashFailReadBack (864). The address, source and
// remaining byte count are written for 864 only.
extern "C" {
extern uint32_t _flash_fail_line;
extern uint32_t _flash_fail_addr;
extern const void* _flash_fail_buf;  // a pointer, at the width of the build
extern uint32_t _flash_fail_count;
}

constexpr uint32_t kFlashFailMisaligned = 819;
constexpr uint32_t kFlashFailPastEnd = 824;
constexpr uint32_t kFlashFailReadBack = 864;
