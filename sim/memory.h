// A plain memory of the board (flash array, SRAM, CCM SRAM, system memory):
// bytes at a bus address. Models that change one behind the CPU (the flash
// interface) tell their context through ModelContext::memory_changed.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Memory {
public:
    Memory(uint32_t base, uint32_t size, uint8_t fill) : base_(base), bytes_(size, fill) {}
    uint32_t base() const { return base_; }
    uint32_t size() const { return uint32_t(bytes_.size()); }
    uint8_t* data() { return bytes_.data(); }
    bool contains(uint32_t addr, uint32_t len) const {
        return addr >= base_ && uint64_t(addr) + len <= uint64_t(base_) + bytes_.size();
    }
    // Host pointer for [addr, addr+len), or nullptr when it is not all inside.
    uint8_t* ptr(uint32_t addr, uint32_t len) { return contains(addr, len) ? bytes_.data() + (addr - base_) : nullptr; }
    void fill(uint8_t value) { bytes_.assign(bytes_.size(), value); }

private:
    uint32_t base_;
    std::vector<uint8_t> bytes_;
};

// Handles CPU stores into flash (programming); on a board the flash
// interface model is the one.
class FlashStoreSink {
public:
    virtual ~FlashStoreSink() = default;
    virtual void cpu_store(uint32_t addr, uint32_t value) = 0;
};

}  // namespace sim
