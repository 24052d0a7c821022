/*
 * Turns --can-fault arguments into fault records and, as virtual time passes, arms the bus with
 * those that have come due. parse_bus_fault fills one record or rejects the text. apply_due later
 * takes each due record off the pending list, so it acts once, and returns it with its final count
 * for reporting.
 */
#include "bus_faults.h"

#include <cstdlib>

#include "can_bus.h"
#include "fdcan.h"

namespace blsim {

namespace {

// A transmitter error adds 8 to TEC; past 255 the controller is bus-off.
constexpr uint32_t kTecPerError = 8;

// The fewest errors that lift tec past the limit. With a limit of 255, tec 0 gives 255 / 8 + 1 =
// 32 and tec 250 gives 5 / 8 + 1 = 1. The test comes first because the unsigned subtraction would
// wrap for a larger tec.
uint32_t frames_to_bus_off(uint32_t tec) {
    return tec > sim::CanErrorCounters::kBusOffAbove ? 0
                                                     : (sim::CanErrorCounters::kBusOffAbove - tec) / kTecPerError + 1;
}
constexpr uint32_t kMaxCount = 1000000;
constexpr uint64_t kMaxMs = 1000000000;
constexpr int kDecimal = 10;

bool parse_count(const std::string& text, uint64_t limit, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, kDecimal);
    // strtoull accepts a minus sign and wraps the value, hence the test for '-'. A number too
    // large for it comes back as the largest 64-bit value, which the limit then refuses.
    return *end == '\0' && text[0] != '-' && out <= limit;
}

}  // namespace

const char* bus_fault_name(BusFault::Kind kind) {
    switch (kind) {
        case BusFault::Kind::ErrorFrames:
            return "error-frames";
        case BusFault::Kind::CorruptBoard:
            return "corrupt-board";
        case BusFault::Kind::BusOff:
            return "bus-off";
    }
    return "?";
}

bool parse_bus_fault(const std::string& text, BusFault& out, std::string& error) {
    // Set up front so that every early return below carries it; only success clears it.
    error = "--can-fault needs error-frames[:N], corrupt-board[:N] or bus-off, then optionally @MS: " + text;
    std::string spec = text;
    BusFault f;
    const size_t at = spec.find('@');
    if (at != std::string::npos) {
        uint64_t ms = 0;
        if (!parse_count(spec.substr(at + 1), kMaxMs, ms)) return false;
        f.at = sim::ms(ms);
        spec = spec.substr(0, at);
    }
    const size_t colon = spec.find(':');
    const std::string name = spec.substr(0, colon);
    if (name == "error-frames")
        f.kind = BusFault::Kind::ErrorFrames;
    else if (name == "corrupt-board")
        f.kind = BusFault::Kind::CorruptBoard;
    else if (name == "bus-off")
        f.kind = BusFault::Kind::BusOff;
    else
        return false;
    if (colon != std::string::npos) {
        uint64_t n = 0;
        // bus-off takes no count, because apply_due works it out from the board's counter.
        if (f.kind == BusFault::Kind::BusOff || !parse_count(spec.substr(colon + 1), kMaxCount, n) || n == 0)
            return false;
        f.count = uint32_t(n);
    }
    out = f;
    error.clear();
    return true;
}

std::vector<BusFault> BusFaults::apply_due(sim::Time now, sim::CanBus& bus, sim::Fdcan& board) {
    std::vector<BusFault> done;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->at > now) {
            ++it;
            continue;
        }
        // Computed only now, since the counter can move between parsing and the fault's time.
        if (it->kind == BusFault::Kind::BusOff) it->count = frames_to_bus_off(board.counters().tec);
        if (it->kind == BusFault::Kind::ErrorFrames)
            bus.corrupt_next(it->count);
        else
            bus.corrupt_from(&board, it->count);
        done.push_back(*it);
        it = pending_.erase(it);
    }
    return done;
}

}  // namespace blsim
