// Chip implementation of arch.h: volatile accesses and core instructions.
#pragma once

#include <cstdint>

namespace arch {

// Register and memory reads and writes here go through volatile pointers, so the compiler keeps
// each one, in program order. Forced inlining lets SRAM functions such as the flash wait loop use
// them without a call into flash.
ARCH_INLINE uint32_t reg_read(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
ARCH_INLINE void reg_write(uint32_t addr, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(addr) = value; }

ARCH_INLINE uint32_t mem_read32(uint32_t addr) { return *reinterpret_cast<volatile const uint32_t*>(addr); }
ARCH_INLINE void mem_write32(uint32_t addr, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(addr) = value; }
ARCH_INLINE uint8_t mem_read8(uint32_t addr) { return *reinterpret_cast<volatile const uint8_t*>(addr); }
// The length is ignored, so no range is checked; reads through this plain pointer, unlike
// mem_read8, may be merged or reordered.
ARCH_INLINE const uint8_t* mem_ptr(uint32_t addr, uint32_t) { return reinterpret_cast<const uint8_t*>(addr); }

ARCH_INLINE uint32_t get_basepri() {
    uint32_t v;
    asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
// Zero masks nothing; the memory clobber keeps the compiler from moving memory accesses across the
// change.
ARCH_INLINE void set_basepri(uint32_t value) { asm volatile("msr basepri, %0" ::"r"(value) : "memory"); }
ARCH_INLINE uint32_t get_primask() {
    uint32_t v;
    asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}
ARCH_INLINE void disable_irq() { asm volatile("cpsid i" ::: "memory"); }
ARCH_INLINE void enable_irq() { asm volatile("cpsie i" ::: "memory"); }
// Reads 0 in thread mode, otherwise the active exception's number.
ARCH_INLINE uint32_t get_ipsr() {
    uint32_t v;
    asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
ARCH_INLINE uint32_t get_psp() {
    uint32_t v;
    asm volatile("mrs %0, psp" : "=r"(v));
    return v;
}
ARCH_INLINE void dsb() { asm volatile("dsb" ::: "memory"); }
ARCH_INLINE void isb() { asm volatile("isb" ::: "memory"); }
ARCH_INLINE void wfi() { asm volatile("wfi" ::: "memory"); }

// Both operands sit in registers because the active stack changes midway. Bit 0 of `entry` must be
// set, as bx takes it for Thumb state.
[[noreturn]] inline void jump_to_image(uint32_t stack, uint32_t entry) {
    asm volatile(
        "msr psp, %0\n"  // thread mode may run on the process stack
        "msr msp, %0\n"
        "bx %1\n" ::"r"(stack),
        "r"(entry)
        : "memory");
    __builtin_unreachable();
}

// The message is dropped; enabled interrupts still run during the loop.
[[noreturn]] inline void stop_here(const char*) {
    for (;;) {
    }
}

}  // namespace arch
