// The only interface between the firmware and the silicon it runs on.
//
// Every driver reaches registers, flash contents and the reserved SRAM area
// through these functions, and every core operation (interrupt masks,
// barriers, sleep, jumping into an image) is one of them. On the chip each is
// a single instruction or a short inline sequence; on the host each is a call
// into the modelled board. Which one is compiled is chosen by the include
// path (arch/target or arch/host), never by a preprocessor test elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

// Code placement. ARCH_RAMFUNC before a function's definition puts it in
// SRAM: the chip's start-up copies the .ramfunc section with .data, and calls
// from flash reach it by long call. The flash bank stalls every instruction
// fetch and data read from it while it erases or programs, so whatever must
// run meanwhile (the wait on the flash controller, the receive interrupts and
// everything they call) is ARCH_RAMFUNC, and reads no constant kept in flash.
// A small helper that such code calls is either ARCH_RAMFUNC itself or
// ARCH_INLINE, which forces it into its caller whatever the optimisation
// level (inlined code runs where its caller runs). On the host the same
// marks put code in the section `ramfunc`, which the modelled board uses to
// tell code the chip would run from SRAM from code it would fetch from flash.
// ARCH_RAMFUNC and ARCH_INLINE come from arch_placement.h.
#include "arch_placement.h"

namespace arch {

// 32-bit peripheral register access at an absolute address.
inline uint32_t reg_read(uint32_t addr);
inline void reg_write(uint32_t addr, uint32_t value);

// Read-modify-write helpers; not atomic with respect to interrupts.
ARCH_INLINE void reg_set(uint32_t addr, uint32_t bits) { reg_write(addr, reg_read(addr) | bits); }
ARCH_INLINE void reg_clear(uint32_t addr, uint32_t bits) { reg_write(addr, reg_read(addr) & ~bits); }

// Plain memory (flash contents, SRAM outside the firmware's own variables).
// A store to flash is what the flash controller programs while PG is set.
inline uint32_t mem_read32(uint32_t addr);
inline void mem_write32(uint32_t addr, uint32_t value);
inline uint8_t mem_read8(uint32_t addr);
// A host pointer to `len` readable bytes of memory starting at addr, for
// searching and checksumming without a call per byte. Never written through.
inline const uint8_t* mem_ptr(uint32_t addr, uint32_t len);

// Core registers and operations.
inline uint32_t get_basepri();
inline void set_basepri(uint32_t value);
inline uint32_t get_primask();
inline void disable_irq();  // PRIMASK = 1
inline void enable_irq();   // PRIMASK = 0
inline uint32_t get_ipsr();
inline uint32_t get_psp();
inline void dsb();
inline void isb();
// Sleep until an interrupt is pending; on the host, until virtual time
// reaches the next event of the modelled board.
inline void wfi();

// Starts an image: PSP = MSP = stack, then branch to entry. Never returns.
[[noreturn]] inline void jump_to_image(uint32_t stack, uint32_t entry);

// The processor stays here for good (fault, halt, unhandled vector).
// `why` is for the modelled board's record; the chip ignores it.
[[noreturn]] inline void stop_here(const char* why);

}  // namespace arch

#include "arch_impl.h"
