#include "fuzz_runner.h"

#include <cstdio>
#include <cstring>

#include "dbgmcu.h"
#include "startup.h"
#ifdef ORVEL_FUZZ_EMULATOR
#include "emu_chip.h"
#endif

namespace fuzz {

void Runner::put(uint32_t addr, const uint8_t* bytes, size_t n) {
    for (sim::Memory* m : board().memories()) {
        uint8_t* p = m->ptr(addr, uint32_t(n));
        if (p == nullptr) continue;
        std::memcpy(p, bytes, n);
        memory_changed(addr, uint32_t(n));
        return;
    }
}

namespace {

class HostRunner final : public Runner {
public:
    HostRunner() {
        sim::Machine& m = sim::machine();
        m.board().flash_ctrl.clear_faults();
        m.board().flash_ctrl.reset_counters();
        sim::set_unique_id(sim::dbgmcu::kDefaultUid[0], sim::dbgmcu::kDefaultUid[1], sim::dbgmcu::kDefaultUid[2]);
        m.power_on_fresh();
        m.set_vector_table(vector_table.entry, kVectorCount);
    }
    sim::Runner& target() override { return sim::machine(); }
    void memory_changed(uint32_t addr, uint32_t len) override { sim::machine().memory_changed(addr, len); }
};

#ifdef ORVEL_FUZZ_EMULATOR
class EmuRunner final : public Runner {
public:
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
    void memory_changed(uint32_t addr, uint32_t len) override { chip_.runner.memory_changed(addr, len); }

private:
    emu::EmuChip chip_;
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
