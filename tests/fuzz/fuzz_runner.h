// The runner a board-level fuzz target drives: the host runner (the
// firmware compiled for the host, sim::machine()) or the emulator runner
// (the chip image on emu::EmuChip). Both give a fresh modelled board per
// input and the same view of it, so one session (serial_session.h,
// can_session.h) runs on either.
//
// The host runner is one per process; host_runner() hands out that one,
// powered on afresh (fresh_host_board()). This is the only file of the
// fuzz targets that knows how each runner is reached.
#pragma once

#include <memory>
#include <string>

#include "runner_view.h"
#include "uavcan_test_peer.h"

namespace fuzz {

// A fuzz target's view of one runner (runner_view.h).
class Runner : public testsupport::RunnerView {
public:
    // One boot after a reset of `cause`, until `limit` (absolute).
    virtual sim::BootEnd boot(sim::ResetCause cause, sim::Time limit) { return target().boot(cause, limit); }
};

// A fresh board on the host runner.
std::unique_ptr<Runner> host_runner();
// A fresh board on the emulator runner with the chip image at `elf` loaded;
// nullptr (and a message) when it cannot be loaded.
std::unique_ptr<Runner> emu_runner(const std::string& elf);

}  // namespace fuzz
