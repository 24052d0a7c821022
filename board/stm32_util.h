// Chip support shared by the loader's modules: cache maintenance, the halt
// hook, and the state that outlives a reset (RTC backup registers, the boot
// magic, the hand-off record in SRAM). The boot magic's values and the
// record's layout are in board/boot_contract.h, which the application kit
// shares. The reset-flag and watchdog operations are in board/watchdog.h,
// included here for callers that want the whole reset-persistent state from
// one header.
#pragma once

#include <cstdint>

#include "board/boot_contract.h"
#include "board/watchdog.h"

// ---------------------------------------------------------------------------
// Reset-persistent boot state
//
// Everything here runs on the main thread and shares nothing with an
// interrupt handler, so it takes no lock. None of it has a failure path.
// ---------------------------------------------------------------------------

// Number of TAMP_BKPxR backup registers (0 to 31).
constexpr uint8_t kRtcBackupRegisters = 32;

// Copies backup registers index .. index+count-1 into words[0 .. count-1].
// Callers stay within registers 0 to 31; nothing is checked.
void get_rtc_backup(uint8_t index, uint32_t* words, uint8_t count);

// Writes words[0 .. count-1] into backup registers index .. index+count-1.
// First makes the backup domain writable: sets PWR_CR1.DBP (it stays set
// afterwards), then enables the RTC clock in RCC_BDCR if RTCEN is clear,
// leaving the RTC clock selection alone.
void set_rtc_backup(uint8_t index, const uint32_t* words, uint8_t count);

// Backup register 0: the BootMagic word, 0 when the application left none.
uint32_t check_fast_reboot();

// Stores `value` in backup register 0, but only when it differs from what
// the register holds: set_fast_reboot(0) on a cleared register touches no
// register besides that one read (neither RCC_BDCR nor PWR_CR1).
void set_fast_reboot(uint32_t value);

// ---------------------------------------------------------------------------
// Hand-off record
//
// 224 bytes at the start of SRAM that an application leaves before a reset
// to have the loader's CAN node download a new image. The loader's start-up
// neither clears nor fills this area, so the record survives until the CAN
// node takes it (can_check_update), which erases it: it is used once.
// ---------------------------------------------------------------------------

// Copies the record out of SRAM into `out` and returns true when its magic
// word is kHandoffMagic. Otherwise returns false and leaves `out` alone.
// Never changes the record in SRAM; nothing in it is checked beyond the magic.
bool handoff_record_read(HandoffRecord& out);

// Sets all 224 bytes of the record area to zero.
void handoff_record_erase();

// ---------------------------------------------------------------------------
// Cache maintenance
//
// No data cache sits in front of RAM on this device, so both are empty: the
// flash driver and the halt path call them where a cached part would need
// them. They take the start address and size in bytes of the range.
// ---------------------------------------------------------------------------

// Discards cached copies of [address, address + size) so the next reads see
// memory. Does nothing here.
void stm32_cacheBufferInvalidate(uint32_t address, uint32_t size);

// Writes cached changes of [address, address + size) back to memory. Does
// nothing here.
void stm32_cacheBufferFlush(uint32_t address, uint32_t size);

// ---------------------------------------------------------------------------
// Halt hook
// ---------------------------------------------------------------------------

// system_halt_hook (os/board_hooks.h) is defined in stm32_util.cpp: there
// is nothing to do on this board, it returns at once and the halt then
// stops in place.
