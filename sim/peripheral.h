// What every model is to a runner: something that acts at points of
// virtual time (EventSource) and, for a register block, read and write by
// offset and width plus reset, all through the ModelContext it was given.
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

// A register block at [base, base + size), built on a model context: the
// model never reaches a runner except through ctx(). Offsets are from base.
class ContextPeripheral : public EventSource {
public:
    ContextPeripheral(ModelContext& ctx, const char* name, uint32_t base, uint32_t size)
        : ctx_(ctx), name_(name), base_(base), size_(size) {}
    virtual uint32_t read(uint32_t offset, Width w) = 0;
    virtual void write(uint32_t offset, uint32_t value, Width w) = 0;
    virtual void reset(ResetKind kind) = 0;
    ModelContext& ctx() const { return ctx_; }
    const char* name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

private:
    ModelContext& ctx_;
    const char* name_;
    uint32_t base_;
    uint32_t size_;
};

}  // namespace sim
