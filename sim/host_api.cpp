// The calls the host flavour of arch/ makes into the modelled board.
#include <cstdio>

#include "machine.h"
#include "scs.h"

using sim::machine;

extern "C" {

uint32_t sim_reg_read(uint32_t addr) { return machine().reg_read(addr); }
void sim_reg_write(uint32_t addr, uint32_t value) { machine().reg_write(addr, value); }
uint32_t sim_mem_read32(uint32_t addr) { return machine().mem_read32(addr); }
void sim_mem_write32(uint32_t addr, uint32_t value) { machine().mem_write32(addr, value); }
uint8_t sim_mem_read8(uint32_t addr) {
    const uint8_t* p = machine().host_ptr(addr, 1);
    return p ? *p : 0;
}
const uint8_t* sim_mem_ptr(uint32_t addr, uint32_t len) {
    const uint8_t* p = machine().host_ptr(addr, len);
    if (!p) {
        char text[64];
        std::snprintf(text, sizeof text, "bus fault at 0x%08x", addr);
        machine().end_run(sim::BootEnd::Halted, text);
    }
    return p;
}
uint32_t sim_core_get(int which) { return machine().get_core_reg(which); }
void sim_core_set(int which, uint32_t value) { machine().set_core_reg(which, value); }
void sim_wfi(void) { machine().wait_for_interrupt(); }

void sim_jump_to_image(uint32_t stack, uint32_t entry) {
    auto& m = machine();
    sim::BootEnd& end = m.ending();
    end.entry = entry;
    end.sp = stack;
    end.vtor = sim::scb_vtor();
    end.primask = m.core.primask;
    end.basepri = m.core.basepri;
    end.control = m.core.control;
    char e[16], s[16];
    std::snprintf(e, sizeof e, "0x%08x", entry);
    std::snprintf(s, sizeof s, "0x%08x", stack);
    m.record("app_start", {{"entry", e, true}, {"sp", s, true}});
    m.end_run(sim::BootEnd::AppStarted);
}

void sim_stop_here(const char* why) {
    auto& m = machine();
    m.record("halt", {{"reason", why ? why : "", true}});
    m.end_run(sim::BootEnd::Halted, why ? why : "");
}

}  // extern "C"

extern "C" void sim_set_vectors(void (*const* table)(), int entries) { machine().set_vector_table(table, entries); }
