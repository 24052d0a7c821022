// Code placement on the chip (see arch.h). Functions in .ramfunc are linked
// at their SRAM address and loaded with .data; long_call makes callers in
// flash reach them by address, past the range of a direct branch. Each
// function's literal pool goes into its own section with it.
#pragma once

#define ARCH_RAMFUNC __attribute__((section(".ramfunc"), noinline, long_call, used))
#define ARCH_INLINE inline __attribute__((always_inline))
