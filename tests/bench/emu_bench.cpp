// `make bench`, second part: what only the emulator runner can measure, on
// the chip image build/target/bootloader.elf. Instructions and time from
// reset to main, to the boot decision and to the application's first
// instruction (a stamped 200 KiB image started at once by the boot magic,
// and an ordinary power-on that waits out the stay-resident window), the
// cost of one image check, the resident loop's CPU load, and the stack depth
// both stacks reached (from the start-up fill) over those runs and a whole
// 200 KiB serial update.
//
// Time is the emulator's: one instruction per cycle at the core clock of
// the moment (16 MHz from reset, 168 MHz after the clock set-up), flash
// stalls as the model charges them; no wait states, no bus contention.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_config.h"
#include "client.h"
#include "emu_chip.h"
#include "lockstep.h"
#include "sim_link.h"
#include "tools/imagelib/imagelib.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::Time;

constexpr uint32_t kImageBytes = 200 * 1024;
constexpr uint32_t kStartAtOnce = 0xb0070002;
constexpr uint32_t kMainStackBase = 0x20000100, kMainStackEnd = 0x20000700;
constexpr uint32_t kProcessStackBase = 0x20000700, kProcessStackEnd = 0x20002300;
constexpr uint32_t kStackFill = 0x55555555;
constexpr uint32_t kFastBaud = 921600;
constexpr unsigned kSyncAttempts = 50;
constexpr Time kLimit = sim::ms(120000);
constexpr Time kIdleStart = sim::ms(500), kIdleWindow = sim::ms(1000);
constexpr double kNsPerMs = 1e6;
constexpr double kPercent = 100.0;
constexpr double kMaxBootMs = 10.0;  // the budget from reset to a full-size image

Bytes full_size_image() {
    imagelib::ImageRecipe recipe;
    recipe.length = kImageBytes;
    recipe.board_type = board_config::kBoardType;
    return imagelib::build_image(recipe);
}

struct Mark {
    uint64_t instructions;
    Time t;
};

bool load(emu::EmuChip& chip) {
    std::string why;
    if (chip.load(CHIP_IMAGE, &why)) return true;
    std::fprintf(stderr, "emu_bench: %s (build the chip image first: make target)\n", why.c_str());
    return false;
}

void put_image(emu::EmuChip& chip, const Bytes& image) {
    std::memcpy(chip.board().flash.ptr(imagelib::kAppBase, kImageBytes), image.data(), image.size());
    chip.runner.memory_changed(imagelib::kAppBase, static_cast<uint32_t>(image.size()));
}

// Runs on to the entry of `function`; false if the boot ended otherwise.
bool run_to(emu::EmuChip& chip, const char* function, bool first, Mark& mark,
            sim::ResetCause cause = sim::ResetCause::Software) {
    const emu::Symbol* f = chip.image().find(function);
    if (!f) {
        std::fprintf(stderr, "emu_bench: no %s in the image\n", function);
        return false;
    }
    chip.runner.set_breakpoint(f->addr);
    const sim::BootEnd end = first ? chip.boot(cause, kLimit) : chip.runner.resume(kLimit);
    chip.runner.set_breakpoint(0);
    mark = {chip.runner.instructions(), chip.runner.now()};
    if (end.kind == sim::BootEnd::PeerDone) return true;
    std::fprintf(stderr, "emu_bench: %s not reached: %s %s\n", function, sim::end_name(end.kind), end.reason.c_str());
    return false;
}

bool run_to_app(emu::EmuChip& chip, Mark& mark) {
    const sim::BootEnd end = chip.runner.resume(kLimit);
    mark = {chip.runner.instructions(), chip.runner.now()};
    if (end.kind == sim::BootEnd::AppStarted) return true;
    std::fprintf(stderr, "emu_bench: no application start: %s %s\n", sim::end_name(end.kind), end.reason.c_str());
    return false;
}

void print_mark(const char* what, const Mark& m) {
    std::printf("  %-34s %10llu instructions %9.3f ms\n", what, static_cast<unsigned long long>(m.instructions),
                double(m.t) / kNsPerMs);
}

// Lowest address of [base, end) whose word is no longer the start-up fill.
uint32_t stack_depth(emu::EmuChip& chip, uint32_t base, uint32_t end) {
    uint32_t a = base;
    while (a < end && chip.runner.peek32(a) == kStackFill) a += 4;
    return end - a;
}

struct Depth {
    uint32_t main = 0, process = 0;
    void take(emu::EmuChip& chip) {
        main = std::max(main, stack_depth(chip, kMainStackBase, kMainStackEnd));
        process = std::max(process, stack_depth(chip, kProcessStackBase, kProcessStackEnd));
    }
};

// Reset to main, to the boot decision (the return of main's image check,
// whose result decides), to the image; the image check on its own (entry of
// check_good_firmware to its return). Link-time optimisation inlines most
// of main's callees, so the check is the marker that stays.
bool boot_phases(const char* title, sim::ResetCause cause, uint32_t magic, bool* fast_enough, Depth& depth) {
    emu::EmuChip chip;
    if (!load(chip)) return false;
    put_image(chip, full_size_image());
    chip.board().tamp.set_backup(0, magic);
    Mark main_mark, check_in, check_out, decision, app;
    if (!run_to(chip, "main", true, main_mark, cause) || !run_to(chip, "check_good_firmware", false, check_in))
        return false;
    const uint32_t return_to = chip.runner.cpu().rd(UC_ARM_REG_LR) & ~1u;
    chip.runner.set_breakpoint(return_to);
    chip.runner.resume(kLimit);
    chip.runner.set_breakpoint(0);
    check_out = {chip.runner.instructions(), chip.runner.now()};
    decision = check_out;  // main decides on the check's result at once
    if (!run_to_app(chip, app)) return false;
    depth.take(chip);
    std::printf("%s\n", title);
    print_mark("reset to main", main_mark);
    print_mark("reset to the boot decision", decision);
    print_mark("reset to the application's entry", app);
    print_mark("one image check (check_good_firmware)",
               {check_out.instructions - check_in.instructions, check_out.t - check_in.t});
    if (fast_enough) *fast_enough = double(app.t) / kNsPerMs <= kMaxBootMs;
    return true;
}

// Instructions the resident loader runs in one idle second, as a share of
// what the core could run at its clock.
bool resident_load(Depth& depth) {
    emu::EmuChip chip;
    if (!load(chip)) return false;
    chip.board().tamp.set_backup(0, 0xb0070001);  // stay resident
    // Past the bring-up and the protocol's start, into the idle loop.
    if (chip.boot(sim::ResetCause::Software, kIdleStart).kind != sim::BootEnd::TimeLimit) return false;
    const Mark start = {chip.runner.instructions(), chip.runner.now()};
    const uint64_t exceptions = chip.runner.exceptions_taken();
    const sim::BootEnd end = chip.runner.resume(start.t + kIdleWindow);
    if (end.kind != sim::BootEnd::TimeLimit) return false;
    depth.take(chip);
    const double insns = double(chip.runner.instructions() - start.instructions);
    const double capacity = double(chip.runner.hclk()) * double(kIdleWindow) / 1e9;
    std::printf("resident loop, idle, %.0f ms from %.0f ms after reset\n", double(kIdleWindow) / kNsPerMs,
                double(kIdleStart) / kNsPerMs);
    std::printf("  %-34s %10.0f instructions, %llu exceptions, CPU load %.2f %% at %u MHz\n", "in that time", insns,
                static_cast<unsigned long long>(chip.runner.exceptions_taken() - exceptions),
                insns / capacity * kPercent, chip.runner.hclk() / 1000000);
    return true;
}

// A whole serial update of the full-size image at 921600 bit/s, for the
// stacks' depth under the protocol and the flash driver.
bool serial_update(Depth& depth) {
    emu::EmuChip chip;
    if (!load(chip)) return false;
    const Bytes image = full_size_image();
    std::string failure;
    const sim::BootEnd end = sim::run_with_peer(
        chip, [&] { return chip.boot(sim::ResetCause::Power, kLimit); },
        [&](sim::PeerApi& p) {
            uploader::SimLink link(p);
            uploader::Client client(link);
            uploader::DeviceInfo info;
            uploader::Status s = client.sync(kSyncAttempts);
            if (s.ok()) s = client.identify(info);
            if (s.ok()) s = client.set_speed(kFastBaud);
            if (s.ok()) s = client.erase();
            if (s.ok()) s = client.program(image.data(), image.size());
            if (s.ok()) s = client.verify(image.data(), image.size(), info.area_size);
            if (s.ok()) s = client.boot();
            if (!s.ok()) failure = s.message();
            p.wait_until(p.now() + sim::ms(1000));
        });
    if (end.kind != sim::BootEnd::AppStarted) {
        std::fprintf(stderr, "emu_bench: serial update: %s %s %s\n", failure.c_str(), sim::end_name(end.kind),
                     end.reason.c_str());
        return false;
    }
    depth.take(chip);
    std::printf("serial update of the 200 KiB image at %u bit/s: %.3f s, %llu instructions\n", kFastBaud,
                double(end.t) / 1e9, static_cast<unsigned long long>(chip.runner.instructions()));
    return true;
}

}  // namespace

int main() {
    std::printf("Emulator runner, chip image %s\n\n", CHIP_IMAGE);
    Depth depth;
    bool fast = false;
    bool ok = boot_phases("200 KiB image, boot magic StartAtOnce (system reset)", sim::ResetCause::Software,
                          kStartAtOnce, &fast, depth);
    ok = boot_phases("200 KiB image, ordinary power-on (the 2.5 s stay-resident window first)", sim::ResetCause::Power,
                     0, nullptr, depth) &&
         ok;
    ok = resident_load(depth) && ok;
    ok = serial_update(depth) && ok;
    std::printf("deepest stack use over these runs (from the 0x55555555 fill)\n");
    std::printf("  main stack    %5u of %u bytes\n", depth.main, kMainStackEnd - kMainStackBase);
    std::printf("  process stack %5u of %u bytes\n", depth.process, kProcessStackEnd - kProcessStackBase);
    if (!fast) std::printf("FAIL: reset to a full-size image took more than %.0f ms\n", kMaxBootMs);
    return ok && fast ? 0 : 1;
}
