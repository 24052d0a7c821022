// The oracles every board-level session checks after its boot, on either
// runner: nothing outside the application area was erased, programmed or
// changed (the loader's own pages least of all), and an image the loader
// started is one its image check accepts and its start rule allows.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz_runner.h"

namespace fuzz {

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kAppBase = 0x08009000;
constexpr uint32_t kAppBytes = 0x37000;
constexpr uint32_t kFlashBytes = 256 * 1024;

// The reason a session gives when it ends a boot at the end of its input
// (through the runner's stop request, a halt in name only).
constexpr const char* kEndOfInput = "fuzz: end of input";
void end_boot_at_end_of_input(Runner& r);

// The flash outside the application area, as the board was handed to the
// loader.
class FlashOutsideArea {
public:
    explicit FlashOutsideArea(Runner& r);
    // Aborts when a byte outside the area changed, or the timeline shows a
    // flash operation outside it.
    void check(Runner& r) const;

private:
    std::vector<uint8_t> loader_, tail_;
};

// With FUZZ_TRACE set in the environment, says on stderr how the boot
// ended (for checking what a seed reaches).
void trace_end(const sim::BootEnd& end, const char* what = "");

// Aborts when the boot ended in a way the loader must never end (a halt,
// a stuck core, a watchdog reset while it ran, a fault) or started an
// image that the check refuses.
void check_boot_end(Runner& r, const sim::BootEnd& end);

}  // namespace fuzz
