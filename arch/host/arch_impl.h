// Host implementation of arch.h: every access is a call into the modelled
// board (sim/), which owns registers, memories, core state and virtual time.
#pragma once

#include <cstdint>

extern "C" {
uint32_t sim_reg_read(uint32_t addr);
void sim_reg_write(uint32_t addr, uint32_t value);
uint32_t sim_mem_read32(uint32_t addr);
void sim_mem_write32(uint32_t addr, uint32_t value);
uint8_t sim_mem_read8(uint32_t addr);
const uint8_t* sim_mem_ptr(uint32_t addr, uint32_t len);
// `which` takes a CoreReg number from the enum below, so the enum and the model must agree on the
// numbering.
uint32_t sim_core_get(int which);
void sim_core_set(int which, uint32_t value);
void sim_wfi(void);
[[noreturn]] void sim_jump_to_image(uint32_t stack, uint32_t entry);
[[noreturn]] void sim_stop_here(const char* why);
}

namespace arch {

// Core registers as the host model numbers them (sim_core_get/set).
enum CoreReg : int { kBasepri = 0, kPrimask = 1, kIpsr = 2, kPsp = 3, kMsp = 4, kControl = 5 };

// Forced inline so that the access runs in its caller's section: called from an ARCH_RAMFUNC
// function, it still counts as SRAM code.
ARCH_INLINE uint32_t reg_read(uint32_t addr) { return sim_reg_read(addr); }
ARCH_INLINE void reg_write(uint32_t addr, uint32_t value) { sim_reg_write(addr, value); }

ARCH_INLINE uint32_t mem_read32(uint32_t addr) { return sim_mem_read32(addr); }
ARCH_INLINE void mem_write32(uint32_t addr, uint32_t value) { sim_mem_write32(addr, value); }
ARCH_INLINE uint8_t mem_read8(uint32_t addr) { return sim_mem_read8(addr); }
ARCH_INLINE const uint8_t* mem_ptr(uint32_t addr, uint32_t len) { return sim_mem_ptr(addr, len); }

ARCH_INLINE uint32_t get_basepri() { return sim_core_get(kBasepri); }
// The value passes through unshifted, so the caller places the priority in bits 7:4: level 3 is
// 0x30, and 0 masks nothing.
ARCH_INLINE void set_basepri(uint32_t value) { sim_core_set(kBasepri, value); }
ARCH_INLINE uint32_t get_primask() { return sim_core_get(kPrimask); }
// Sets the mask outright and keeps no nesting count; code that may already run masked must save
// get_primask() first and re-enable only if it was 0.
ARCH_INLINE void disable_irq() { sim_core_set(kPrimask, 1); }
ARCH_INLINE void enable_irq() { sim_core_set(kPrimask, 0); }
ARCH_INLINE uint32_t get_ipsr() { return sim_core_get(kIpsr); }
ARCH_INLINE uint32_t get_psp() { return sim_core_get(kPsp); }
// Both barriers are empty here and do not even stop the compiler from reordering ordinary variable
// accesses.
ARCH_INLINE void dsb() {}
ARCH_INLINE void isb() {}
ARCH_INLINE void wfi() { sim_wfi(); }

// The sim function must not return either, since returning from a [[noreturn]] function is
// undefined.
[[noreturn]] inline void jump_to_image(uint32_t stack, uint32_t entry) { sim_jump_to_image(stack, entry); }
[[noreturn]] inline void stop_here(const char* why) { sim_stop_here(why); }

}  // namespace arch
