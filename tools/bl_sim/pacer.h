// Keeps the modelled board in step with the wall clock and moves bytes
// between the pseudo-terminal and the board's serial line. An EventSource
// on the machine: at every slice of virtual time it exchanges pending bytes
// and sleeps until the wall clock has caught up.
#pragma once

#include <chrono>
#include <csignal>

#include "machine.h"

namespace blsim {

class PtyPort;

class Pacer : public sim::EventSource {
public:
    // `port` may be null (no serial bridge); `paced` false runs as fast as
    // the host can (tests). `stop` is the flag the signal handler sets: at
    // the next slice a running boot ends (BootEnd::TimeLimit, "stopped").
    Pacer(PtyPort* port, bool paced, const volatile std::sig_atomic_t* stop);

    sim::Time next_event() const override { return next_; }
    void on_time(sim::Time now) override;

    // The line rate the host program runs at, as last applied to the
    // board's line peer (0 before the first slice).
    uint32_t applied_baud() const { return applied_baud_; }

private:
    using Clock = std::chrono::steady_clock;
    void exchange_bytes();
    void follow_host_baud();
    void wait_for_wall_clock(sim::Time now);

    PtyPort* port_;
    bool paced_;
    const volatile std::sig_atomic_t* stop_;
    sim::Time next_ = 0;
    sim::Time anchor_virtual_ = 0;
    Clock::time_point anchor_wall_;
    bool anchored_ = false;
    uint32_t applied_baud_ = 0;
};

}  // namespace blsim
