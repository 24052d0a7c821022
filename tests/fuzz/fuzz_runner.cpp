#include "fuzz_runner.h"

#include <cstdio>
#include <cstdlib>

#include "dbgmcu.h"
#ifdef ORVEL_FUZZ_EMULATOR
#include <unicorn/unicorn.h>

#include "emu_chip.h"
#endif

namespace fuzz {

namespace {

class HostRunner final : public Runner {
public:
    HostRunner() { testsupport::fresh_host_board(); }
    sim::Runner& target() override { return sim::machine(); }
};

#ifdef ORVEL_FUZZ_EMULATOR
// The chip image's own code carries no coverage of the host's kind: each
// pair of code blocks the emulator runs in a row counts in libFuzzer's
// extra counters instead (a hashed edge, as AFL counts them), so the
// fuzzer is guided by the paths of the exact binary.
constexpr size_t kEdgeCounters = 1u << 14;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t g_edges[kEdgeCounters];

struct EdgeTrace {
    uc_engine* hooked = nullptr;
    uint32_t previous = 0;
    static void on_block(uc_engine*, uint64_t addr, uint32_t, void* self) {
        auto* t = static_cast<EdgeTrace*>(self);
        const uint32_t here = uint32_t(addr >> 1);
        ++g_edges[(here ^ t->previous) % kEdgeCounters];
        t->previous = here >> 1;
    }
    // The runner opens a new engine at each boot: hooked on its first
    // register write, before which only the reset entry has run.
    void follow(uc_engine* uc) {
        if (uc == hooked) return;
        uc_hook h;
        uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0);
        hooked = uc;
    }
};

class EmuRunner final : public Runner {
public:
    EmuRunner() {
        chip_.runner.on_reg_write = [this](uint32_t, uint32_t) { edges_.follow(chip_.runner.cpu().uc()); };
        const std::function<void()> prior = chip_.runner.before_boot;
        chip_.runner.before_boot = [this, prior] {
            if (prior) prior();
            edges_.hooked = nullptr;
        };
    }
    bool load(const std::string& elf) {
        chip_.board().dbgmcu.set_unique_id(sim::dbgmcu::kDefaultUid[0], sim::dbgmcu::kDefaultUid[1],
                                         sim::dbgmcu::kDefaultUid[2]);
        std::string why;
        if (chip_.load(elf, &why)) return true;
        std::fprintf(stderr, "fuzz: cannot load %s: %s (build the chip image first: make target)\n", elf.c_str(),
                     why.c_str());
        return false;
    }
    sim::Runner& target() override { return chip_; }
    sim::BootEnd boot(sim::ResetCause cause, sim::Time limit) override {
        const sim::BootEnd end = chip_.boot(cause, limit);
        if (std::getenv("FUZZ_TRACE") != nullptr) {
            size_t hit = 0;
            for (uint8_t c : g_edges) hit += c != 0;
            std::fprintf(stderr, "  chip image edges counted: %zu\n", hit);
        }
        return end;
    }

private:
    emu::EmuChip chip_;
    EdgeTrace edges_;
};
#endif

}  // namespace

std::unique_ptr<Runner> host_runner() { return std::make_unique<HostRunner>(); }

std::unique_ptr<Runner> emu_runner(const std::string& elf) {
#ifdef ORVEL_FUZZ_EMULATOR
    auto r = std::make_unique<EmuRunner>();
    if (r->load(elf)) return r;
#else
    std::fprintf(stderr, "fuzz: built without the emulator runner (%s)\n", elf.c_str());
#endif
    return nullptr;
}

}  // namespace fuzz
