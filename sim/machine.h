// The host runner: firmware compiled for the host, run against one Board
// (sim/board.h) in virtual time. It owns the board, the bus that maps
// addresses to the board's models and memories, and the core state
// (PRIMASK, BASEPRI, CONTROL, stacks), and it is the board's ModelContext.
//
// What the runner does and the models do not: it charges the time of each
// register access, takes interrupts by asking the interrupt controller and
// calling the firmware's handler, ends a boot (by longjmp out of the
// firmware's frames) once a model's stop request has returned to it, and
// gives the firmware fresh statics at each simulated reset.
//
// The firmware's own state is global, so the process has one such runner,
// machine(). Nothing here reads the wall clock. It is a sim::Runner; the
// application an image start hands over to is not executed here (run_app
// idles in its place and says so).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "can_bus.h"
#include "can_bus_source.h"
#include "event_sources.h"
#include "memory.h"
#include "model_context.h"
#include "nvic.h"
#include "peripheral.h"
#include "runner.h"
#include "uart_line.h"

namespace sim {

// Cost of one register access by the CPU (four core cycles at 168 MHz).
constexpr Time kRegisterAccessTime = ns(24);

struct CoreState {
    uint32_t basepri = 0, primask = 0, control = 0, msp = 0, psp = 0;
    uint32_t ipsr = 0;  // active exception number, 0 in thread mode
};

// Virtual time between the idle stand-in's watchdog reloads.
constexpr Time kAppIdleStep = ms(10);

class Machine : public ModelContext, public Runner {
public:
    // ---- ModelContext ----
    Time now() const override { return now_; }  // also Runner::now
    // CPU stalled (flash busy): peripherals act, no instruction, no interrupt.
    // A stop requested meanwhile is acted on once the access returns.
    void stall(Time dt) override;
    void set_irq(int irq, bool level) override { board_.nvic.set_line(irq, level); }
    void record(const std::string& name, std::vector<Event::Field> fields = {}) override;
    // Records "reset" {cause} for reset requests at once; the boot ends when
    // the access or event that asked returns to the runner.
    void request_stop(StopKind kind, const std::string& reason = {}) override;
    void memory_changed(uint32_t addr, uint32_t len) override;
    // The flash controller's operation does not stall here: the runner
    // stalls code the chip would fetch from flash when it runs (code_runs).
    void flash_operation(Time) override {}

    // ---- time ----
    // CPU work: time passes, peripherals act, interrupts are taken.
    void advance(Time dt);
    // WFI: sleep until an interrupt would wake the core.
    void wait_for_interrupt();
    // Runs peripheral events up to `t` with interrupts taken (if a boot runs).
    void advance_to(Time t);

    // ---- memories ----
    uint8_t* flash() { return board_.flash.data(); }
    uint8_t* sram() { return board_.sram.data(); }
    uint8_t* ccm() { return board_.ccm.data(); }
    uint8_t* sysmem() { return board_.sysmem.data(); }
    Memory& flash_memory() { return board_.flash; }
    Memory& system_memory() { return board_.sysmem; }
    // Ranges models reported changed (flash erase, program) since power-on.
    uint64_t memory_changes() const { return memory_changes_; }
    // Host pointer for [addr, addr+len) in one memory, or nullptr.
    uint8_t* host_ptr(uint32_t addr, uint32_t len);
    uint32_t mem_read32(uint32_t addr);
    void mem_write32(uint32_t addr, uint32_t value);
    // Where CPU stores into flash go; the board's flash interface unless
    // a test puts another sink there.
    void set_flash_sink(FlashStoreSink* sink) { flash_sink_ = sink; }

    // ---- the board ----
    Board& board() override { return board_; }
    // The host end of the board's USART1 line; power_on_fresh() clears it.
    UartPeer& uart_peer() { return peer_; }
    // The board's CAN bus "can0", FDCAN1 on it; power_on_fresh() empties
    // it of traffic and faults and joins FDCAN1 to it again.
    CanBus& can_bus() override { return can_bus_; }

    // ---- Runner (the rest) ----
    ModelContext& context() override { return *this; }
    std::vector<Event>& events() override { return timeline; }
    void set_on_event(std::function<void(const Event&)> fn) override { on_event = std::move(fn); }
    void set_after_events(std::function<void()> fn) override { after_events = std::move(fn); }
    UartPeer& uart() override { return peer_; }
    BootEnd boot(ResetCause cause, Time limit) override;
    // The idle stand-in for the application: records "app_idle" {reason},
    // then lets time run to the limit with the watchdog reloaded every
    // kAppIdleStep and no interrupt taken (the loader's handlers are not
    // the application's). Ends as TimeLimit, or as a host peer ends it.
    BootEnd run_app(Time limit) override;
    void idle_until(Time t) override { advance_to(t); }

    // ---- bus ----
    // Puts a register block on the bus beside the board's models (reset
    // with them, its events run with theirs).
    void attach(Peripheral* p);
    void add_source(EventSource* s) override;
    void remove_source(EventSource* s) override;
    Peripheral* find(const char* name) const;
    // A CPU access to a register: the model answers, the runner charges
    // kRegisterAccessTime, then acts on a stop the model requested.
    uint32_t reg_read(uint32_t addr, Width w = Width::Word);
    void reg_write(uint32_t addr, uint32_t value, Width w = Width::Word);
    // Unmodelled addresses read 0 and ignore writes, and are counted here.
    std::vector<uint32_t> unmapped_accesses;

    // ---- core and interrupts ----
    CoreState core;
    static constexpr int kIrqLines = Nvic::kIrqLines;
    void set_irq_level(int irq, bool level) { set_irq(irq, level); }
    void set_core_reg(int which, uint32_t value);
    uint32_t get_core_reg(int which) const;
    // Handlers of the firmware's vector table (index = exception number).
    void set_vector_table(void (*const* table)(), int entries);
    void take_interrupts();  // runs every handler that may run now
    uint64_t interrupts_taken() const { return irqs_taken_; }

    // ---- code placement while the flash is busy ----
    // The chip fetches every instruction from flash except those linked in
    // SRAM (ARCH_RAMFUNC, the host section `ramfunc`), and a fetch or data
    // read from flash waits while the flash controller erases or programs.
    // The host firmware reports the code that runs: at each function entry
    // (instrumentation), each register or memory access and each core
    // operation. Code outside `ramfunc` then waits for the operation to end,
    // as a stall: no instruction, no interrupt, peripherals go on. An
    // interrupt taken meanwhile runs only if its handler is in SRAM (its
    // entry is such a report) and its vector is not fetched from flash.
    static void set_ram_code(const void* begin, const void* end);
    bool in_ram_code(const void* pc) const;
    // Firmware code at pc runs now.
    void code_runs(const void* pc);
    // A function entry: `code` is where the hook was called from (inside fn,
    // or inside the function it is inlined into); for a real call, the
    // caller's call instruction at call_site ran too.
    void code_entered(const void* code, const void* fn, const void* call_site);
    // The same for the hook, which may run before the runner exists.
    static void entered(const void* code, const void* fn, const void* call_site);
    // A data read at addr: from the flash array it waits as a fetch does.
    void data_read(uint32_t addr);
    // Stalls until the flash controller is idle (at once when it is).
    void wait_flash();
    bool flash_busy() const;
    // Test hook: the function that starts at fn counts as linked in flash
    // although it is in `ramfunc` (a handler moved back to flash).
    void place_in_flash(const void* fn, bool in_flash = true);
    // Waits for the flash (count and stalled time) since power-on.
    struct FetchStalls {
        uint64_t count = 0;
        Time time = 0;
    };
    FetchStalls fetch_stalls;

    // ---- runs and boots ----
    // Runs fn (firmware code) until it returns or the run ends (app start,
    // reset, halt, stuck, time limit). Time limit is absolute.
    BootEnd run(const std::function<void()>& fn, Time limit = kNever);
    // One boot after a reset of the given cause: peripherals reset, fresh
    // firmware statics, the firmware's reset entry.
    BootEnd boot(ResetCause cause) { return boot(cause, kNever); }
    // Boots until a boot ends other than by a reset, or the limit passes.
    BootEnd run_boots(ResetCause first, Time limit = kNever);
    // Ends the current run from inside firmware code: unwinds by longjmp,
    // so the frames it leaves must own no heap memory. Fill extra fields of
    // the end through ending() first.
    [[noreturn]] void end_run(BootEnd::Kind kind, const char* reason) override;
    [[noreturn]] void end_run(BootEnd::Kind kind) { Machine::end_run(kind, ""); }
    BootEnd& ending() { return end_; }
    bool running() const override { return run_depth_ > 0; }
    // Cause of the reset that started the current (or last) boot; models
    // such as RCC read it to set their reset flags.
    ResetCause last_cause() const { return last_cause_; }
    // A fresh board: erased flash, cleared SRAM, all models power-on reset,
    // time 0, empty timeline. Used by test fixtures and tools at start.
    void power_on_fresh();
    // All models through a reset of the given kind (a boot does this).
    void reset_models(ResetKind kind);
    // Resets the firmware's static variables to their load-time values.
    void fresh_firmware_statics();

    // ---- timeline ----
    void record(Event e);
    std::vector<Event> timeline;
    std::function<void(const Event&)> on_event;

    // ---- hooks for runners and host-side peers ----
    // Called after each batch of due events (with the firmware stopped at
    // that point); lockstep runners test their wait conditions here.
    std::function<void()> after_events;
    // Called before each register write reaches its model; tests trace the
    // order of the firmware's writes (with the core state at each) here.
    std::function<void(uint32_t addr, uint32_t value)> on_reg_write;
    std::function<void(uint32_t addr)> on_reg_read;  // likewise, before each register read
    // Called at the end of power_on_fresh(): host-side peers that outlive
    // board resets (a UART peer) clear themselves here.
    std::vector<std::function<void()>> fresh_hooks;

private:
    friend Machine& machine();
    Machine();
    ~Machine() override;
    Time next_event_time() const { return sources_.next_event(); }
    void run_events_until(Time t, bool interrupts);
    bool wake_pending() const;
    CoreMasks masks() const { return {core.primask, core.basepri}; }
    // Ends the run for a stop a model requested, if one is pending.
    void act_on_stop();
    bool stop_pending() const { return stop_.pending; }
    static BootEnd::Kind end_kind(StopKind kind);

    Time now_ = 0;
    Time limit_ = kNever;
    uint64_t memory_changes_ = 0;
    // A stop asked for during the current access or event batch (by a model,
    // or the time limit inside a stall), acted on when that returns.
    struct PendingStop {
        bool pending = false;
        BootEnd::Kind kind = BootEnd::Halted;
        std::string reason;
    } stop_;
    std::vector<Peripheral*> peripherals_;
    // The model of a recently accessed address (peripherals_ only grows,
    // and attach() forgets them all).
    struct DecodedAddress {
        bool valid = false;
        uint32_t addr = 0;
        Peripheral* peripheral = nullptr;
    };
    static constexpr size_t kDecodedSlots = 64;
    DecodedAddress decoded_[kDecodedSlots];
    Peripheral* lookup(uint32_t addr);
    EventSources sources_;
    FlashStoreSink* flash_sink_ = nullptr;
    void (*const* vectors_)() = nullptr;
    int vector_count_ = 0;
    uint64_t irqs_taken_ = 0;
    // Non-zero while models and host-side peers act (event callbacks, the
    // lockstep hook): code of the firmware library they call (canard, the
    // codecs) is the host's, not the modelled CPU's, and never waits for the flash.
    int model_depth_ = 0;
    int run_depth_ = 0;
    std::jmp_buf* jump_ = nullptr;
    ResetCause last_cause_ = ResetCause::Power;
    BootEnd end_;
    std::set<uintptr_t> moved_to_flash_;
    size_t board_peripherals_ = 0;  // the first ones in peripherals_
    // Last: its models may call the context while they are built.
    Board board_;
    UartPeer peer_;
    CanBus can_bus_;
    CanBusSource can_bus_source_;
    bool app_idle_ = false;  // run_app's stand-in runs: no handler is called

public:
    // The board's interrupt controller model (after board_, which it
    // refers into).
    Nvic& nvic;
};

Machine& machine();

}  // namespace sim
