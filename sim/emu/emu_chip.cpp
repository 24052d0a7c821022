/*
 * Builds the chip from its parts: the board models on the runner's context, the host end of the
 * serial line, and the CAN bus with its event source. The constructor does the wiring, so that
 * during a boot the runner calls back into the board for resets, clock changes and flash stores.
 * Register writes also pass a clock-enable check, which only records events in the timeline for
 * clock_faults() to collect. Loading an image comes before booting, because it fills the memories
 * and sets the stop points a boot ends at.
 */
#include "emu_chip.h"

#include <algorithm>

namespace emu {

namespace {

constexpr uint32_t kAppBase = 0x08009000, kFlashEnd = mem::kFlashBase + mem::kFlashSize;
constexpr uint32_t kTim2Base = 0x40000000, kUsart1Base = 0x40013800, kBlock = 0x400;
constexpr unsigned kTim2En = 0, kUsart1En = 14;  // RCC_APB1ENR1.TIM2EN, RCC_APB2ENR.USART1EN

// The first test keeps the unsigned subtraction from wrapping for addresses below base. With base
// 0x40000000, 0x400003FF is inside and 0x40000400 is not.
bool in_block(uint32_t addr, uint32_t base) { return addr >= base && addr - base < kBlock; }

}  // namespace

EmuChip::EmuChip(Workarounds w)
    : runner(w),
      board_(runner),
      peer_(runner, board_.usart1_line),
      can_bus_(runner, "can0"),
      bus_source_(can_bus_, runner) {
    runner.use_memories(board_.flash, board_.sram, board_.ccm, board_.sysmem);
    runner.use_nvic(board_.nvic);
    runner.add_source(&peer_);
    runner.add_source(&bus_source_);
    board_.fdcan1.attach(&can_bus_);
    for (sim::Peripheral* p : board_.peripherals())
        if (p != &board_.nvic && p != &board_.dwt) runner.attach(p);
    runner.reset_models = [this](sim::ResetKind kind, sim::ResetCause cause) { board_.reset(kind, cause); };
    // Runs after the models' reset, so the runner starts the boot at the clock RCC then reports;
    // the callback below follows changes made while code runs.
    runner.before_boot = [this] { runner.set_hclk(static_cast<uint32_t>(board_.rcc.hclk())); };
    board_.rcc.on_clock_change([this] { runner.set_hclk(static_cast<uint32_t>(board_.rcc.hclk())); });
    runner.flash_store = [this](uint32_t addr, uint32_t value, sim::Width width) {
        // The run ends here before the store reaches the flash interface, so flash keeps its
        // contents.
        if (width != sim::Width::Word)
            return runner.end_run(BootEnd::Halted, "flash store narrower than a word (SIZERR)");
        board_.flash_store().cpu_store(addr, value);
    };
    runner.after_write = [this](uint32_t addr) { check_clock_enable(addr); };
    runner.set_app_region(kAppBase, kFlashEnd);
    runner.flash_status_register = sim::FlashCtrl::kBase + sim::FlashCtrl::kSrOffset;
    // A new chip has been powered on: the identity words are in system
    // memory before any boot, power-on or not.
    board_.reset(sim::ResetKind::PowerOn, sim::ResetCause::Power);
    runner.flash_status_busy = sim::FlashCtrl::kSrBsy;
}

// Called after the write has gone to the model. It records an event and lets the run go on, so one
// boot can collect several.
void EmuChip::check_clock_enable(uint32_t addr) {
    const char* what = nullptr;
    if (in_block(addr, kTim2Base) && !board_.rcc.enabled(sim::rcc::APB1ENR1, kTim2En))
        what = "TIM2 written while RCC_APB1ENR1.TIM2EN is off";
    if (in_block(addr, kUsart1Base) && !board_.rcc.enabled(sim::rcc::APB2ENR, kUsart1En))
        what = "USART1 written while RCC_APB2ENR.USART1EN is off";
    if (what)
        runner.record("clock_fault", {{"reason", std::string("peripheral clock enabled before use: ") + what, true}});
}

std::string EmuChip::clock_faults() const {
    std::string all;
    for (const sim::Event& e : runner.timeline)
        if (e.name == "clock_fault") all += (all.empty() ? "" : "; ") + e.get("reason");
    return all;
}

bool EmuChip::load(const std::string& elf_path, std::string* why) {
    if (!image_.load(elf_path)) {
        if (why) *why = image_.error();
        return false;
    }
    // The image's handlers that loop for a debugger end the boot instead.
    for (const char* handler : {"HardFault_Handler", "MemManage_Handler", "NMI_Handler", "_unhandled_exception"}) {
        // An image may lack some of these handlers: symbol() gives 0 for an absent one, and no
        // stop point is set for it.
        if (const uint32_t addr = image_.symbol(handler)) runner.add_stop_point(addr, handler);
    }
    return runner.load(image_, why);
}

bool EmuChip::load_app_symbols(const std::string& elf_path, std::string* why) {
    if (!app_image_.load(elf_path)) {
        if (why) *why = app_image_.error();
        return false;
    }
    // The runner keeps only a pointer, so the image is a member that lives as long as the runner
    // does.
    runner.set_app_image(&app_image_);
    return true;
}

// The limit is absolute and shared by all the boots: with a limit of 100 ms, a reset at 60 ms
// leaves 40 ms for the next boot.
BootEnd EmuChip::run_boots(sim::ResetCause first, sim::Time limit) {
    BootEnd end = boot(first, limit);
    while (end.kind == BootEnd::ResetRequested) end = boot(sim::ResetCause::Software, limit);
    return end;
}

}  // namespace emu
