// Fresh static state for the firmware at every simulated reset.
//
// The firmware is loaded as its own shared library; its writable segment
// (initialised and zeroed data) is saved once, before the first boot, and
// copied back at each reset: the host's equivalent of the chip's start-up
// copying .data and clearing .bss.
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine.h"

namespace sim {

namespace {

struct Segment {
    uint8_t* start = nullptr;
    size_t size = 0;
    std::vector<uint8_t> saved;
};

std::vector<Segment> g_segments;
bool g_saved = false;

constexpr const char* kFirmwareLibrary = "libfirmware";

int find_segments(struct dl_phdr_info* info, size_t, void*) {
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, kFirmwareLibrary)) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W)) continue;
        Segment s;
        s.start = reinterpret_cast<uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        s.size = ph.p_memsz;
        g_segments.push_back(std::move(s));
    }
    return 1;
}

// Byte copies that the address sanitizer does not check: the segment holds
// the redzones it places between globals.
__attribute__((no_sanitize("address"))) void raw_copy(volatile uint8_t* dst, const volatile uint8_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace

void Machine::fresh_firmware_statics() {
    if (!g_saved) {
        dl_iterate_phdr(find_segments, nullptr);
        if (g_segments.empty()) {
            std::fprintf(stderr, "sim: the firmware library is not loaded\n");
            std::abort();
        }
        for (Segment& s : g_segments) {
            s.saved.resize(s.size);
            raw_copy(s.saved.data(), s.start, s.size);
        }
        g_saved = true;
        return;
    }
    for (Segment& s : g_segments) raw_copy(s.start, s.saved.data(), s.size);
}

}  // namespace sim
