// The calls the host flavour of arch/ makes into the modelled board.
#include <cstdio>

#include "machine.h"
#include "scs.h"

using sim::machine;

// Each call comes from an inlined arch function, so its return address is in
// the firmware code that made the access: that code runs now, and waits for
// a busy flash first unless the chip would run it from SRAM.
#define SIM_CODE_RUNS() machine().code_runs(__builtin_return_address(0))

extern "C" {

void sim_set_ram_code(const void* begin, const void* end) { sim::Machine::set_ram_code(begin, end); }
void sim_code_entry(const void* code, const void* fn, const void* call_site) {
    sim::Machine::entered(code, fn, call_site);
}

uint32_t sim_reg_read(uint32_t addr) {
    SIM_CODE_RUNS();
    return machine().reg_read(addr);
}
void sim_reg_write(uint32_t addr, uint32_t value) {
    SIM_CODE_RUNS();
    machine().reg_write(addr, value);
}
uint32_t sim_mem_read32(uint32_t addr) {
    SIM_CODE_RUNS();
    machine().data_read(addr);
    return machine().mem_read32(addr);
}
void sim_mem_write32(uint32_t addr, uint32_t value) {
    SIM_CODE_RUNS();
    machine().mem_write32(addr, value);
}
uint8_t sim_mem_read8(uint32_t addr) {
    SIM_CODE_RUNS();
    machine().data_read(addr);
    const uint8_t* p = machine().host_ptr(addr, 1);
    return p ? *p : 0;
}
const uint8_t* sim_mem_ptr(uint32_t addr, uint32_t len) {
    SIM_CODE_RUNS();
    machine().data_read(addr);
    const uint8_t* p = machine().host_ptr(addr, len);
    if (!p) {
        char text[64];
        std::snprintf(text, sizeof text, "bus fault at 0x%08x", addr);
        machine().end_run(sim::BootEnd::Halted, text);
    }
    return p;
}
uint32_t sim_core_get(int which) {
    SIM_CODE_RUNS();
    return machine().get_core_reg(which);
}
void sim_core_set(int which, uint32_t value) {
    SIM_CODE_RUNS();
    machine().set_core_reg(which, value);
}
void sim_wfi(void) {
    SIM_CODE_RUNS();
    machine().wait_for_interrupt();
}

void sim_jump_to_image(uint32_t stack, uint32_t entry) {
    SIM_CODE_RUNS();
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
