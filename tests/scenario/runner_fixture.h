// One scenario, two runners: the firmware compiled for the host on the
// host runner (sim::machine()), and the chip image build/target/
// bootloader.elf on the emulator runner (emu::EmuChip). Both drive the same
// sim::Board models, so a test reads the board the same way on either.
//
// A test derives from RunnerTest (or from RunnerTest and its own
// WithParamInterface through RunnerRowTest) and is instantiated over
// kRunners; runner() is a fresh board for each test. Where the two runners
// differ by design (the CPU time the code takes: the host runner charges
// only register accesses, the emulator every instruction), a test says so
// where it compares times.
//
// Each converts to its sim::Runner (sim/runner.h): test peers built on it
// join the board's CAN bus and run on its virtual time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_image.h"
#include "board_fixture.h"
#include "emu_chip.h"
#include "lockstep.h"
#include "machine.h"
#include "row_name.h"
#include "runner_view.h"
#include "uavcan_test_peer.h"

extern "C" void VectorD4(void);  // the USART1 interrupt handler (os/serial.cpp), in SRAM

namespace testsupport {

enum class RunnerKind { Host, Emulator };

// A test's view of one runner (runner_view.h), with what tests add to it.
class Runner : public RunnerView {
public:
    // One boot (limit absolute), optionally with a lockstep peer on USART1.
    sim::BootEnd boot(sim::ResetCause cause, sim::Time limit) { return checked(target().boot(cause, limit)); }
    sim::BootEnd boot_with_peer(sim::ResetCause cause, sim::Time limit,
                                const std::function<void(sim::PeerApi&)>& peer) {
        return checked(sim::run_with_peer(target(), [&] { return target().boot(cause, limit); }, peer));
    }
    // After an AppStarted boot: the application (the emulator executes it,
    // the host runner idles in its place) until it resets or faults, or
    // the limit (absolute).
    sim::BootEnd run_app(sim::Time limit) { return target().run_app(limit); }
    // Between boots: virtual time runs to t with no firmware running; a
    // reset a model requests meanwhile is a "reset" event of the timeline.
    void idle_until(sim::Time t) { target().idle_until(t); }
    // Each register write of the CPU, before it reaches its model.
    virtual void on_reg_write(std::function<void(uint32_t addr, uint32_t value)> fn) = 0;
    // Waits of the CPU for a busy flash (a fetch or data read from it, or a
    // vector from a table in it) since the board was made.
    virtual uint64_t flash_waits() const = 0;
    // The USART1 interrupt handler runs from flash instead of SRAM (set
    // before a boot).
    virtual void usart1_handler_in_flash(bool in_flash) = 0;
    // Places an application image at the application base, as a programmer
    // would: the rest of the application area is erased.
    void write_app_image(const std::vector<uint8_t>& image) {
        std::vector<uint8_t> area(kAppAreaBytes, kErased);
        std::copy(image.begin(), image.begin() + long(std::min(image.size(), area.size())), area.begin());
        put(sim::mem::kFlashBase + kAppAreaOffset, area.data(), area.size());
    }

protected:
    // The runner's own rules on how a boot ends (the emulator's).
    virtual sim::BootEnd checked(const sim::BootEnd& end) { return end; }

private:
    static constexpr uint8_t kErased = 0xFF;
};

class HostRunner final : public Runner {
public:
    HostRunner() { fresh_host_board(); }
    ~HostRunner() override {
        sim::machine().on_reg_write = nullptr;
        usart1_handler_in_flash(false);
    }
    sim::Runner& target() override { return sim::machine(); }
    void on_reg_write(std::function<void(uint32_t, uint32_t)> fn) override { sim::machine().on_reg_write = std::move(fn); }
    uint64_t flash_waits() const override { return sim::machine().fetch_stalls.count; }
    void usart1_handler_in_flash(bool in_flash) override {
        sim::machine().place_in_flash(reinterpret_cast<const void*>(&VectorD4), in_flash);
    }
};

class EmulatorRunner final : public Runner {
public:
    EmulatorRunner() {
        std::string why;
        chip_.board().dbgmcu.set_unique_id(sim::dbgmcu::kDefaultUid[0], sim::dbgmcu::kDefaultUid[1],
                                         sim::dbgmcu::kDefaultUid[2]);
        EXPECT_TRUE(chip_.load(CHIP_IMAGE, &why)) << why << " (build the chip image first: make target)";
    }
    sim::Runner& target() override { return chip_; }
    void on_reg_write(std::function<void(uint32_t, uint32_t)> fn) override { chip_.runner.on_reg_write = std::move(fn); }
    uint64_t flash_waits() const override { return chip_.runner.fetch_stalls.count; }
    // The start-up code copies the flash vector table to SRAM, so its USART1
    // entry decides. The handler's load copy in flash (among .data's initial
    // values) holds the same instructions; it branches only within itself
    // and reaches its data through its literal pool, so it runs there as it
    // does in SRAM, every fetch from flash.
    void usart1_handler_in_flash(bool in_flash) override {
        const uint32_t handler = chip_.symbol("VectorD4");
        const uint32_t copy = handler - chip_.symbol("__data_base__") + chip_.symbol("__textdata_base__");
        const uint32_t entry = (in_flash ? copy : handler) | kThumbBit;
        put(kFlashBase + kUsart1Vector, reinterpret_cast<const uint8_t*>(&entry), sizeof entry);
    }
    emu::EmuChip& chip() { return chip_; }

private:
    static constexpr uint32_t kFlashBase = 0x08000000, kThumbBit = 1;
    static constexpr uint32_t kUsart1Vector = (16 + 37) * 4;  // USART1 is IRQ 37
    // The emulator adds its own rules (no access outside the models, the
    // clock enables before use): any breach fails the test that made it.
    sim::BootEnd checked(const sim::BootEnd& end) override {
        EXPECT_EQ(chip_.clock_faults(), "");
        if (end.kind == sim::BootEnd::Halted) ADD_FAILURE() << "the chip image halted: " << end.reason;
        return end;
    }
    emu::EmuChip chip_;
};

inline std::unique_ptr<Runner> make_runner(RunnerKind kind) {
    if (kind == RunnerKind::Host) return std::make_unique<HostRunner>();
    return std::make_unique<EmulatorRunner>();
}

inline std::string runner_name(RunnerKind kind) { return kind == RunnerKind::Host ? "host" : "emu"; }

// A test over both runners: TEST_P(Fixture, Name) with
// INSTANTIATE_TEST_SUITE_P(Runners, Fixture, kRunners, runner_test_name).
class RunnerTest : public ::testing::TestWithParam<RunnerKind> {
protected:
    void SetUp() override { runner_ = make_runner(GetParam()); }
    void TearDown() override { runner_.reset(); }
    Runner& runner() { return *runner_; }
    bool emulated() const { return GetParam() == RunnerKind::Emulator; }
    // A fresh board in the middle of a test (several cases in one test).
    void fresh_board() {
        runner_.reset();
        runner_ = make_runner(GetParam());
    }

private:
    std::unique_ptr<Runner> runner_;
};

inline const auto kRunners = ::testing::Values(RunnerKind::Host, RunnerKind::Emulator);

// A table of rows over both runners: TEST_P with
// INSTANTIATE_TEST_SUITE_P(Rows, Fixture, ::testing::Combine(::testing::ValuesIn(kRows), kRunners),
//                          runner_row_test_name<Row>).
template <typename Row>
class RunnerRowTest : public ::testing::TestWithParam<std::tuple<Row, RunnerKind>> {
protected:
    void SetUp() override { runner_ = make_runner(std::get<1>(this->GetParam())); }
    void TearDown() override { runner_.reset(); }
    Runner& runner() { return *runner_; }
    const Row& row() const { return std::get<0>(this->GetParam()); }
    bool emulated() const { return std::get<1>(this->GetParam()) == RunnerKind::Emulator; }

private:
    std::unique_ptr<Runner> runner_;
};

template <typename Row>
std::string runner_row_test_name(const ::testing::TestParamInfo<std::tuple<Row, RunnerKind>>& info) {
    const ::testing::TestParamInfo<Row> row(std::get<0>(info.param), info.index);
    return row_test_name(row) + "_" + runner_name(std::get<1>(info.param));
}

inline std::string runner_test_name(const ::testing::TestParamInfo<RunnerKind>& info) {
    return runner_name(info.param);
}

}  // namespace testsupport
