// The contract between the loader and the application it starts, as both
// sides compile it: the boot-magic word the application leaves in RTC
// backup register 0 and the hand-off record it leaves at the start of
// SRAM, each read by the loader at its next reset. The loader includes this
// through board/stm32_util.h, the application kit through app/app.h.
//
// Only constants and layouts here: no code, so including it costs nothing.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Boot magic
// ---------------------------------------------------------------------------

// The backup register (TAMP_BKPxR) that carries the boot magic.
constexpr uint8_t kBootMagicRegister = 0;

// The word the application leaves in backup register 0 to ask for a start
// mode at the next reset. Any value not listed acts like Cleared. The loader
// reads it once per reset and then clears it: a request holds for one reset.
enum class BootMagic : uint32_t {
    Cleared = 0,                     // ordinary reset: a 2500 ms stay
    StayResident = 0xb0070001,       // stay resident with no time-out
    StartAtOnce = 0xb0070002,        // start the application at once
    CanNodeBase = 0xb0080000,        // + node ID n (0-255): stay 10000 ms with n preset
    BootAfterWatchdog = 0xb0093a26,  // after a watchdog reset: start at once
};
constexpr uint32_t kBootMagicCanNodeMask = 0xffffff00;  // bits that must equal CanNodeBase
constexpr uint32_t kBootMagicNodeIdMask = 0x000000ff;   // the preset node ID

// ---------------------------------------------------------------------------
// Hand-off record
//
// 224 bytes at the start of SRAM that an application leaves before a reset
// to have the loader's CAN node download a new image. The loader's start-up
// neither clears nor fills this area, so the record survives until the CAN
// node takes it, which erases it: it is used once.
// ---------------------------------------------------------------------------

constexpr uint32_t kHandoffRecordAddress = 0x20000000;
constexpr uint32_t kHandoffMagic = 0xc544ad9a;
constexpr uint32_t kHandoffPathSize = 201;  // at most 200 characters and a NUL

struct HandoffRecord {
    uint32_t magic;                    // kHandoffMagic; anything else: no record
    uint8_t reserved_4[16];            // not read by the loader
    uint8_t file_server_node_id;       // node holding the new image
    uint8_t own_node_id;               // node ID to use; 0 = allocate one
    char file_path[kHandoffPathSize];  // NUL-terminated unless the application erred
    uint8_t reserved_223;              // not read by the loader
};
constexpr uint32_t kHandoffRecordSize = 224;
static_assert(sizeof(HandoffRecord) == kHandoffRecordSize, "the record layout is fixed by the application");
