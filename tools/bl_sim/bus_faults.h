// Faults bl_sim injects on the board's bus from the command line
// (--can-fault), each at a moment of virtual time, as a bench for host
// tools that must live with a faulty bus:
//   error-frames[:N]   the next N frames on the bus (any sender) are
//                      destroyed: every receiver flags a CRC error, error
//                      frames follow, the sender tries again (default 1)
//   corrupt-board[:N]  a faulty node corrupts the next N frames the board
//                      sends (default 1): the board's transmit error count
//                      climbs 8 a frame
//   bus-off            that node corrupts the board's frames until its
//                      controller goes bus-off (32 in a row take its
//                      transmit error count past 255)
// followed by @MS to act at MS ms of virtual time (default: at once).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_context.h"

namespace sim {
class CanBus;
class Fdcan;
}  // namespace sim

namespace blsim {

struct BusFault {
    enum class Kind { ErrorFrames, CorruptBoard, BusOff } kind = Kind::ErrorFrames;
    uint32_t count = 1;
    sim::Time at = 0;
};

// Parses one --can-fault argument; false with `error` when it is no fault.
bool parse_bus_fault(const std::string& text, BusFault& out, std::string& error);
const char* bus_fault_name(BusFault::Kind kind);

class BusFaults {
public:
    void add(const BusFault& f) { pending_.push_back(f); }
    bool empty() const { return pending_.empty(); }
    // Applies the faults due by `now` to `bus` (the board's controller
    // `board` being the transmitter the board's faults aim at) and returns
    // them, for the timeline; a bus-off's count is then the frames its
    // transmit error count needs to pass 255.
    std::vector<BusFault> apply_due(sim::Time now, sim::CanBus& bus, sim::Fdcan& board);

private:
    std::vector<BusFault> pending_;
};

}  // namespace blsim
