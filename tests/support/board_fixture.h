// Test fixture: the host runner's board (sim::machine()), freshly powered
// with the firmware's vector table in place, and a way to run firmware code
// on it.
//
// Firmware code must run inside run() (or a boot): a halt, a reset request
// or an image start ends the run by longjmp, so the lambda given to run()
// must not own heap memory (no std::string or std::vector locals inside it).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "dbgmcu.h"
#include "flash_ctrl.h"
#include "machine.h"
#include "runner_view.h"
#include "startup.h"

class BoardTest : public ::testing::Test {
protected:
    // A new chip (runner_view.h).
    void SetUp() override { testsupport::fresh_host_board(); }
    sim::Machine& m() { return sim::machine(); }
    // Runs fn as firmware code for at most `budget` of virtual time.
    sim::BootEnd run(const std::function<void()>& fn, sim::Time budget = sim::ms(60000)) {
        return sim::machine().run(fn, sim::machine().now() + budget);
    }
};
