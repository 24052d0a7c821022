// Runs blocking host code (a protocol client written as write / read with
// time-out) against the modelled board, in deterministic lockstep.
//
// The board runs in the calling thread, the peer code in a thread of its
// own, and exactly one of them runs at any moment: the peer runs until it
// waits (for a virtual time, or for a condition with a deadline), then the
// board runs until that wait is over, then the peer runs again. Conditions
// are tested after every event of the board (a UART byte completing, a timer
// expiring, ...), and the board stops at the deadline exactly, so the same
// inputs give the same interleaving and the same timeline on every run.
//
// The peer must touch the board (its runner's uart(), the models) only from
// inside its function: while it runs the board is stopped. Any sim::Runner
// drives the board: the host runner (machine()) or the emulator's chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "runner.h"
#include "uart_line.h"

namespace sim {

class PeerApi {
public:
    virtual ~PeerApi() = default;
    // Virtual time now.
    virtual Time now() const = 0;
    // Lets the board run until virtual time `deadline` (absolute). Returns
    // false (at once) when the board's run has already ended.
    virtual bool wait_until(Time deadline) = 0;
    // Lets the board run until `done()` holds or `deadline` passes. Returns
    // true when done() holds (tested first, before the board runs at all);
    // false at the deadline or when the board's run has ended.
    virtual bool wait_for(const std::function<bool()>& done, Time deadline) = 0;
    // True once the board's run has ended (returned, reset, halted, time
    // limit): waits then return false at once.
    virtual bool board_ended() const = 0;
    // The serial line's host end.
    virtual UartPeer& uart() = 0;

    // Serial helpers on top of the above.
    // Queues bytes on the line (they leave at the peer's rate from now).
    void write(const uint8_t* data, size_t n) { uart().send(data, n); }
    void write(const std::vector<uint8_t>& bytes) { uart().send(bytes); }
    // Waits until the last queued byte has left the peer.
    bool drain();
    // Reads up to n bytes into buf, waiting at most `timeout` for all of
    // them (relative). Returns the count read; fewer on time-out.
    size_t read(uint8_t* buf, size_t n, Time timeout);
};

// Runs `board` (e.g. a lambda calling host.boot(...)) on the runner `host`
// with `peer` alongside. When `peer` returns, the board's run is ended with
// BootEnd::PeerDone at the next event; when the board's run ends first, the
// peer's pending and later waits return false and run_with_peer waits for
// the peer to return. Returns what `board` returned.
//
// Not re-entrant: one lockstep run at a time.
BootEnd run_with_peer(Runner& host, const std::function<BootEnd()>& board,
                      const std::function<void(PeerApi&)>& peer);

}  // namespace sim
