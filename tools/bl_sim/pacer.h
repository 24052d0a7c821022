// Keeps the modelled board in step with the wall clock and moves bytes
// between the pseudo-terminal and the board's serial line. An EventSource
// on its runner (either sim::Runner): at every slice of virtual time it exchanges pending bytes,
// writes changed flash back to the flash file, acts on a reset request, and
// sleeps until the wall clock has caught up.
//
// What it cannot keep up with it reports, as a warning on standard error
// (at most one a kWarningGap of wall time) and as an event:
//   pacing_behind{lag_ms,count}  the board fell more than kMaxLag behind
//                                the wall clock and the pacing started
//                                again from now (the board then runs
//                                slower than real time)
//   uart_host_drop{bytes,total}  bytes the board sent that the host
//                                program did not read and that no longer
//                                fit the port's buffer
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include "runner.h"
#include "uart_line.h"

namespace blsim {

class FlashFile;
class PtyPort;

class Pacer : public sim::EventSource {
public:
    // What the signal handlers ask for; the pacer reads and clears it.
    enum Request : int { None = 0, Reset = 1, EnterLoader = 2 };

    // `port` and `flash` may be null; `paced` false runs as fast as the
    // host can (tests). `stop` is the flag the signal handler sets: at the
    // next slice a running boot ends (BootEnd::TimeLimit, "stopped").
    // `request` is set by SIGUSR1/SIGUSR2; a running boot then ends with a
    // software reset (BootEnd::ResetRequested), after `on_request` (which
    // may set the boot magic). `note` gets the pacer's own events.
    // `runner` is the one it keeps in step (not owned).
    Pacer(sim::Runner& runner, PtyPort* port, FlashFile* flash, bool paced, const volatile std::sig_atomic_t* stop,
          volatile std::sig_atomic_t* request);

    std::function<void(Request)> on_request;
    std::function<void(const sim::Event&)> note;
    // Runs at every slice, before the wait for the wall clock (the CAN
    // side's service). While it is set the slices stay short, so a host on
    // the CAN side is answered within about a slice.
    std::function<void()> on_slice;

    sim::Time next_event() const override { return next_; }
    void on_time(sim::Time now) override;

    // Acts on a pending request when no boot runs; true when there was one.
    bool take_request();

    // The line rate the host program runs at, as last applied to the
    // board's line peer (0 before the first slice).
    uint32_t applied_baud() const { return applied_baud_; }
    uint64_t times_behind() const { return behind_count_; }
    // The last error writing the flash file ("" when none).
    const std::string& flash_error() const { return flash_error_; }

private:
    using Clock = std::chrono::steady_clock;
    sim::Runner& runner_;
    bool exchange_bytes();
    void follow_host_baud();
    void wait_for_wall_clock(sim::Time now);
    void report_drops(sim::Time now);
    bool may_warn();

    PtyPort* port_;
    FlashFile* flash_;
    bool paced_;
    const volatile std::sig_atomic_t* stop_;
    volatile std::sig_atomic_t* request_;
    sim::Time next_ = 0;
    sim::Time last_traffic_ = 0;
    sim::Time anchor_virtual_ = 0;
    Clock::time_point anchor_wall_;
    Clock::time_point last_warning_;
    bool anchored_ = false;
    bool warned_ = false;
    uint32_t applied_baud_ = 0;
    uint64_t behind_count_ = 0;
    uint64_t reported_drops_ = 0;
    std::string flash_error_;
};

}  // namespace blsim
