// The base of every model on the bus, and the lane arithmetic of sub-word
// accesses.
//
// A model is a plain object: it is built with the ModelContext of the board
// it belongs to and reaches time, interrupt lines, the timeline and stop
// requests only through it, so several boards can each own a set.
#pragma once

#include <cstdint>

#include "model_context.h"

namespace sim {

// Anything that acts at points of virtual time: peripheral models, bus
// peers, pacing. next_event() is absolute; on_time() is called once that
// time is reached and must move next_event() past it.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual Time next_event() const { return kNever; }
    virtual void on_time(Time /*now*/) {}
};

// A register block on the bus. Offsets are from base and may be unaligned
// for byte and half-word accesses; read() returns the value in the low bits
// of the result, write() takes it in the low bits of `value`. The runner
// charges the time of the access; the model never does.
class Peripheral : public EventSource {
public:
    Peripheral(ModelContext& ctx, const char* name, uint32_t base, uint32_t size)
        : ctx_(ctx), name_(name), base_(base), size_(size) {}
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;
    const char* name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    ModelContext& ctx() const { return ctx_; }
    virtual uint32_t read(uint32_t offset, Width w) = 0;
    virtual void write(uint32_t offset, uint32_t value, Width w) = 0;
    virtual void reset(ResetKind kind) = 0;

private:
    ModelContext& ctx_;
    const char* name_;
    uint32_t base_;
    uint32_t size_;
};

constexpr uint32_t bit(unsigned n) { return 1u << n; }

namespace lanes {

constexpr uint32_t kWordMask = 3;
constexpr unsigned kBitsPerByte = 8;

inline uint32_t bytes(Width w) { return uint32_t(w); }
// Mask of the access's bits within the value (low bits).
inline uint32_t value_mask(Width w) { return w == Width::Word ? 0xFFFFFFFFu : (1u << (kBitsPerByte * bytes(w))) - 1; }
// Offset of the 32-bit register an access falls into.
inline uint32_t word_offset(uint32_t offset) { return offset & ~kWordMask; }
inline unsigned shift(uint32_t offset) { return kBitsPerByte * (offset & kWordMask); }
// The accessed lanes of a register value, moved to the low bits.
inline uint32_t extract(uint32_t word, uint32_t offset, Width w) { return (word >> shift(offset)) & value_mask(w); }
// `value` in the lanes of the access, zero elsewhere.
inline uint32_t place(uint32_t value, uint32_t offset, Width w) { return (value & value_mask(w)) << shift(offset); }
// The register after a sub-word write that leaves the other lanes alone.
inline uint32_t merge(uint32_t old, uint32_t value, uint32_t offset, Width w) {
    const uint32_t mask = value_mask(w) << shift(offset);
    return (old & ~mask) | place(value, offset, w);
}
// An APB bridge copies a byte or half-word onto every lane of the word, so
// a peripheral that only decodes words sees it repeated.
inline uint32_t replicate(uint32_t value, Width w) {
    if (w == Width::Byte) return (value & 0xFFu) * 0x01010101u;
    if (w == Width::Half) return (value & 0xFFFFu) * 0x00010001u;
    return value;
}

}  // namespace lanes

// A model that decodes whole 32-bit registers. Sub-word reads return the
// addressed lanes of the register; sub-word writes merge into the current
// value (read_word without side effects decides what "current" is), which
// is how the G4's AHB/APB registers behave for byte and half-word stores.
// A model whose registers react differently overrides read/write itself.
class WordPeripheral : public Peripheral {
public:
    using Peripheral::Peripheral;
    uint32_t read(uint32_t offset, Width w) final {
        const uint32_t word = read_word(lanes::word_offset(offset));
        return w == Width::Word ? word : lanes::extract(word, offset, w);
    }
    void write(uint32_t offset, uint32_t value, Width w) final {
        const uint32_t at = lanes::word_offset(offset);
        if (w == Width::Word) return write_word(at, value);
        write_word(at, sub_word_value(at, value, offset, w));
    }

protected:
    virtual uint32_t read_word(uint32_t offset) = 0;
    virtual void write_word(uint32_t offset, uint32_t value) = 0;
    // The 32-bit value a byte or half-word write amounts to; by default the
    // other lanes keep their stored value.
    virtual uint32_t sub_word_value(uint32_t word_off, uint32_t value, uint32_t offset, Width w) {
        return lanes::merge(stored(word_off), value, offset, w);
    }
    // The register's current value for merging; by default what a read
    // returns. Models whose reads have side effects override it.
    virtual uint32_t stored(uint32_t word_off) { return read_word(word_off); }
};

}  // namespace sim
