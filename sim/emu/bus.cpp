// The emulator runner's bus: peripheral and private-peripheral MMIO windows
// dispatched to the models and the system control space.
#include <algorithm>
#include <cstdio>

#include "emu_board.h"

namespace emu {

using sim::Width;

namespace {
constexpr uint32_t kSystCsr = 0xE000E010, kSystCsrEnable = 1u << 0, kSystCsrCountflag = 1u << 16;
}  // namespace

std::string EmuBoard::access_text(const char* what, uint32_t addr, Width w) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u-byte %s of 0x%08x", static_cast<unsigned>(w), what, addr);
    // Unicorn does not keep PC exact inside memory callbacks: the block
    // start names the code, the instruction is one of its loads or stores.
    return std::string(buf) + " by an instruction of the block at " + where(block_addr_);
}

// Subtracting the base after the lower-bound check avoids computing base + size, which could wrap
// for a block at the top of the address space.
sim::Peripheral* EmuBoard::find(uint32_t addr) const {
    for (sim::Peripheral* p : peripherals_)
        if (addr >= p->base() && addr - p->base() < p->size()) return p;
    return nullptr;
}

uint32_t EmuBoard::bus_read(uint32_t addr, Width w) {
    // Stores into flash that are still pending go in first, so the model is read in the state they
    // leave behind.
    if (!flash_stores_.empty()) apply_flash_stores();
    sim::Peripheral* p = find(addr);
    if (!p) {
        fail(access_text("read", addr, w) + ": no model covers the address");
        return 0;
    }
    const uint32_t v = p->read(addr - p->base(), w);
    refresh_next_event();
    // Firmware polling the flash status would otherwise spin through the whole operation. Time
    // moves to the earliest of the next event, the end of the flash operation and limit_: at 100,
    // with an event at 180 and flash done at 150, it stalls for 50. The value returned is the one
    // read before the stall.
    if (addr == flash_status_register && (flash_busy() || (v & flash_status_busy))) {
        const sim::Time until = std::min({next_event_, flash_busy() ? flash_busy_until_ : sim::kNever, limit_});
        if (until > now()) stall(until - now());
    }
    return v;
}

void EmuBoard::bus_write(uint32_t addr, uint32_t value, Width w) {
    if (!flash_stores_.empty()) apply_flash_stores();
    sim::Peripheral* p = find(addr);
    if (!p) return fail(access_text("write", addr, w) + ": no model covers the address");
    // This hook runs before the model changes and after_write once it has changed; an address
    // without a model reaches neither.
    if (on_reg_write) on_reg_write(addr, value);
    p->write(addr - p->base(), value, w);
    if (after_write) after_write(addr);
    refresh_next_event();
}

uint64_t EmuBoard::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    // Unicorn passes an offset into the mapped window, so the window's base is added back to get
    // the bus address.
    return b->bus_read(mem::kPeriphBase + static_cast<uint32_t>(offset), static_cast<Width>(size));
}

void EmuBoard::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    b->bus_write(mem::kPeriphBase + static_cast<uint32_t>(offset), static_cast<uint32_t>(value),
                 static_cast<Width>(size));
}

uint64_t EmuBoard::ppb_read(uc_engine*, uint64_t offset, unsigned size, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const uint32_t addr = mem::kPpbBase + static_cast<uint32_t>(offset);
    const Width w = static_cast<Width>(size);
    uint32_t v = 0;
    if (b->scs_.read(addr, w, v)) {
        // An enabled SysTick whose COUNTFLAG is still clear suggests a polling loop, so time skips
        // ahead instead of spinning: 0x00000005 waits, 0x00010005 returns at once. As v was read
        // earlier, a flag set during the wait shows up on the next read.
        if (addr == kSystCsr && (v & kSystCsrEnable) && !(v & kSystCsrCountflag)) b->wait_for_next_event();
        return v;
    }
    return b->bus_read(addr, w);  // DBGMCU and other models in the PPB
}

void EmuBoard::ppb_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const uint32_t addr = mem::kPpbBase + static_cast<uint32_t>(offset);
    const Width w = static_cast<Width>(size);
    // Writes that scs_ accepts do not pass through bus_write(), so its two hooks are not called
    // for them and the next event has to be refreshed here.
    if (b->scs_.write(addr, static_cast<uint32_t>(value), w)) {
        b->refresh_next_event();
        return;
    }
    b->bus_write(addr, static_cast<uint32_t>(value), w);
}

}  // namespace emu
