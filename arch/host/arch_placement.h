// Code placement on the host (see arch.h). The section name is a C
// identifier, so the linker gives the firmware library __start_ramfunc and
// __stop_ramfunc, the bounds the modelled board checks code addresses
// against (arch/host/ramfunc.cpp).
#pragma once

#define ARCH_RAMFUNC __attribute__((section("ramfunc"), noinline, used))
#define ARCH_INLINE inline __attribute__((always_inline))
