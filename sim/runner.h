// What every runner of the modelled board offers the code around it: tests,
// the lockstep peers, the CAN peers and bl_sim. Two runners implement it:
// sim::Machine (the firmware compiled for the host) and emu::EmuChip (the
// chip image on the instruction emulator). Both run one sim::Board, so
// whoever holds a Runner reads the board, its bus and its timeline the same
// way on either.
//
// A runner owns the board's virtual time, the event sources it serves, the
// timeline and the two lines out of the board: the CAN bus FDCAN1 sits on
// ("can0") and the host end of USART1's line. It never reads the wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model_context.h"
#include "peripheral.h"

namespace sim {

class Board;
class CanBus;
class UartPeer;

// How a run of firmware code ended.
struct BootEnd {
    enum Kind { Returned, AppStarted, ResetRequested, WatchdogReset, Halted, Stuck, TimeLimit, PowerLoss, PeerDone };
    Kind kind = Returned;
    Time t = 0;
    std::string reason;  // halt reason, or what got stuck
    // What an application finds at its start (AppStarted only).
    uint32_t entry = 0, sp = 0, vtor = 0, primask = 0, basepri = 0, control = 0;
};
const char* end_name(BootEnd::Kind kind);
// The cause of the boot that follows a run ending in `kind`, or false when
// the run did not end in a reset.
bool reset_cause_after(BootEnd::Kind kind, ResetCause* cause);

class Runner {
public:
    virtual ~Runner() = default;

    // ---- the board and its time ----
    virtual Board& board() = 0;
    // The context the board's models were built on; peers that join the
    // board's bus read time through it.
    virtual ModelContext& context() = 0;
    virtual Time now() const = 0;
    // True while a boot (or the application after it) runs.
    virtual bool running() const = 0;

    // ---- event sources and the timeline ----
    // One more source whose events the runner serves with the models'.
    virtual void add_source(EventSource* s) = 0;
    virtual void remove_source(EventSource* s) = 0;
    // Called after each batch of due events (an empty function removes it);
    // lockstep peers test their wait conditions there.
    virtual void set_after_events(std::function<void()> fn) = 0;
    // Ends the current run from a host-side peer (the host runner unwinds
    // and does not return).
    virtual void end_run(BootEnd::Kind kind, const char* reason) = 0;
    // The timeline so far, and the call made with each event as it is
    // recorded (an empty function removes it).
    virtual std::vector<Event>& events() = 0;
    virtual void set_on_event(std::function<void(const Event&)> fn) = 0;

    // ---- the lines out of the board ----
    virtual CanBus& can_bus() = 0;
    virtual UartPeer& uart() = 0;

    // ---- runs ----
    // One boot after a reset of `cause`, until the loader starts the
    // application, a reset, a halt or the limit (absolute).
    virtual BootEnd boot(ResetCause cause, Time limit) = 0;
    // After a boot that ended in AppStarted: the application runs until it
    // resets (ResetRequested, WatchdogReset), faults (Halted, with the
    // address and symbol) or the limit passes (TimeLimit). A runner that
    // cannot execute the application records "app_idle" {reason} once and
    // idles as if it ran and reloaded the watchdog.
    virtual BootEnd run_app(Time limit) = 0;
    // Virtual time runs to t with no firmware; the models act, and a reset
    // they request is only a "reset" event of the timeline.
    virtual void idle_until(Time t) = 0;
};

}  // namespace sim
