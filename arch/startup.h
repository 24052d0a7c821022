// What the start-up code calls, in the order it calls them.
#pragma once

#include <cstdint>

extern "C" {
void __early_init(void);                                    // pins and clocks; runs before the data sections exist
void __late_init(void);                                     // HAL, kernel, reset reason
void sim_set_vectors(void (*const* table)(), int entries);  // host only
}
int main();

using Vector = void (*)();
constexpr int kVectorCount = 120;
// The table by exception number: 0 the initial stack pointer, 1 the reset
// entry, 16 + n the handler of IRQ n.
struct VectorTable {
    Vector entry[kVectorCount];
};
extern "C" const VectorTable vector_table;
