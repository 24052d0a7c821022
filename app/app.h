// The application kit: what an application for this board needs from the
// loader, and what it may ask of it.
//
// Building an image
//   In CMake (chip build), include app/app.cmake and call
//       orvel_add_app(NAME my_app VERSION 1.2 SOURCES main.cpp ...)
//   It links the sources with the kit (this header's functions, the
//   start-up, the descriptor) by app/app.ld at 0x08009000, and turns the
//   ELF into my_app.bin: the raw image stamped by bl_image with this
//   build's board type, its length and both CRCs, which the loader starts
//   as it is (serial upload, CAN download or a flash programmer at
//   0x08009000; my_app.hex is the same image for a programmer).
//
// Memory
//   Flash 0x08009000 .. 0x08040000 (0x37000 bytes) is the application's;
//   the first 36 KB belong to the loader. SRAM 0x20000000 .. 0x20000100 is
//   left out of every section: the hand-off record lives there. The main
//   (handler) stack starts at 0x20000100, the process stack on which main
//   runs follows it, then data and bss up to the end of SRAM at 0x20018000.
//
// The image
//   1. A vector table at 0x08009000 (section .vectors; app.ld puts it
//      first). Word 0 is the initial stack pointer (__main_stack_end__),
//      word 1 Reset_Handler, which the kit defines. The loader refuses an
//      image whose first eight words include an erased word (0xFFFFFFFF):
//      fill unused entries with a handler or 0. VTOR needs the table
//      512-byte aligned; the base is.
//   2. The application descriptor (app_descriptor below, section
//      .app_descriptor, placed right after the table). Its CRCs, length and
//      board type are 0 in the ELF and filled in by bl_image stamp; any
//      change to the .bin afterwards makes the loader refuse the image.
//   3. A reload of the independent watchdog (watchdog_reload) at least
//      every 2 s: the loader starts the watchdog just before it jumps to the
//      image, and nothing stops it. After a watchdog reset the loader stays
//      resident (unless BootMagic::BootAfterWatchdog was left).
//
// What the application finds at Reset_Handler
//   The loader's system clock (168 MHz from the PLL; FDCAN's kernel clock is
//   the 16 MHz HSE), privileged thread mode, PRIMASK set, BASEPRI 0x30,
//   VTOR = 0x08009000, the APB peripheral clocks stopped (enable what you
//   use), the GPIO clocks on and the pins as the loader configured them
//   (PA1 LED output, PA11/PA12 FDCAN1, PB6/PB7 USART1), the flash locked,
//   the LED dark, and interrupt lines the loader enabled still enabled in
//   the NVIC: clear them before enabling interrupts. The kit's
//   Reset_Handler then sets MSP and PSP, VTOR, full FPU access, CONTROL =
//   process stack, BASEPRI 0, copies .data (code in .ramfunc included),
//   zeroes .bss, runs the static constructors and calls main() with
//   interrupts still disabled (PRIMASK set).
//
// The boot magics are in board/boot_contract.h, included here; their
// meaning at the next reset:
//   BootMagic::Cleared (0)          ordinary reset: the loader waits 2.5 s
//                                   for a host, then starts the image
//   BootMagic::StayResident         the loader stays, with no time-out
//   BootMagic::StartAtOnce          the loader starts the image at once
//   BootMagic::CanNodeBase + n      the loader stays 10 s as CAN node n
//                                   (0: it obtains an ID by allocation)
//   BootMagic::BootAfterWatchdog    if the reset is a watchdog reset, start
//                                   the image at once instead of staying
// The loader reads the word once per reset and clears it.
//
// Every function here runs on the thread, with no lock; none fails except
// where its result says so.
#pragma once

#include <cstdint>

#include "board/boot_contract.h"

namespace app {

constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kAppAreaSize = 0x37000;

// ---------------------------------------------------------------------------
// The descriptor
// ---------------------------------------------------------------------------

// Form A of the loader's application descriptor (36 bytes, little-endian),
// found by its signature. The loader reads signature, crc_head, crc_tail,
// image_length and board_type. The kit puts the image's version in bytes
// 24 and 25, which the loader does not read but crc_tail covers (a changed
// version is a changed image); bl_image info shows it. Bytes 20..23
// (build_tag) are outside both CRCs: anything written there after the
// stamp leaves the image valid. Bytes 28..35 stay 0.
struct AppDescriptor {
    uint8_t signature[8];   // 40 a2 e4 f1 64 68 91 06
    uint32_t crc_head;      // CRC of image bytes 0 .. offset + 7
    uint32_t crc_tail;      // CRC of image bytes offset + 24 .. image_length - 1
    uint32_t image_length;  // bytes, from 0x08009000
    uint32_t build_tag;     // free: not read, outside both CRCs
    uint8_t version_major;  // not read by the loader, inside crc_tail
    uint8_t version_minor;
    uint16_t board_type;  // the board the image was stamped for
    uint8_t reserved[8];  // not read, inside crc_tail
};
static_assert(sizeof(AppDescriptor) == 36, "form A is 36 bytes");

constexpr uint32_t kDescriptorVersionAt = 24;  // offset of version_major in the descriptor

// Defined by the kit from the build's VERSION.
extern const AppDescriptor app_descriptor;

struct Version {
    uint8_t major;
    uint8_t minor;
};
// The version this image was built with (the descriptor's bytes 24, 25).
Version version();

// ---------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------

// Reloads the independent watchdog (IWDG_KR = 0xAAAA). The loader started
// it with about 2 s; call this more often than that.
void watchdog_reload();

// ---------------------------------------------------------------------------
// Asking the loader for something at the next reset
// ---------------------------------------------------------------------------

// Leaves `magic` in RTC backup register 0 (making the backup domain
// writable first). For BootMagic::CanNodeBase pass the sum with the node ID
// through set_boot_magic_word.
void set_boot_magic(BootMagic magic);
void set_boot_magic_word(uint32_t word);

// Resets the board (SCB_AIRCR.SYSRESETREQ) after the memory writes before
// it have landed. What the loader does next depends on the boot magic and
// the hand-off record left before.
[[noreturn]] void reset();

// Leaves BootMagic::StayResident and resets: the loader stays resident
// with no time-out, for a serial or CAN update.
[[noreturn]] void stay_resident_and_reset();

// Writes the hand-off record: the loader's CAN node is to use
// `own_node_id` (1..127; 0: obtain one by allocation) and download `path`
// (at most 200 characters) from the file server `file_server_node_id`.
// False, with nothing written, for a longer path, a node ID above 127, or
// a file server that is not 1..127 or is `own_node_id` (the loader would
// ignore such a record).
bool write_handoff_record(uint8_t own_node_id, uint8_t file_server_node_id, const char* path);

// write_handoff_record, then reset: the loader stays resident and starts
// the download at once, under that node ID. Returns (false) only when the
// record was refused.
bool handoff_and_reset(uint8_t own_node_id, uint8_t file_server_node_id, const char* path);

}  // namespace app
