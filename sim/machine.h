// The modelled board: virtual time, memories, peripheral models on an
// address bus, the Cortex-M4 core state with its interrupt controller, and
// the runner that starts the firmware at a simulated reset.
//
// There is one board per process (the firmware's own state is global), so
// everything hangs off machine(). Nothing here reads the wall clock.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model_context.h"
#include "peripheral.h"

namespace sim {

// Cost of one register access by the CPU (four core cycles at 168 MHz).
constexpr Time kRegisterAccessTime = ns(24);

// A register block on the bus. Offsets are from base, accesses are 32-bit.
class Peripheral : public EventSource {
public:
    Peripheral(const char* name, uint32_t base, uint32_t size) : name_(name), base_(base), size_(size) {}
    const char* name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    virtual void reset(ResetKind kind) = 0;

private:
    const char* name_;
    uint32_t base_;
    uint32_t size_;
};

// Handles CPU stores into flash (programming) and flash erase bookkeeping;
// the flash controller model registers itself as the one.
class FlashStoreSink {
public:
    virtual ~FlashStoreSink() = default;
    virtual void cpu_store(uint32_t addr, uint32_t value) = 0;
};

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

struct CoreState {
    uint32_t basepri = 0, primask = 0, control = 0, msp = 0, psp = 0;
    uint32_t ipsr = 0;  // active exception number, 0 in thread mode
};

namespace mem {
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 256 * 1024;
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 96 * 1024;
constexpr uint32_t kCcmBase = 0x10000000, kCcmSize = 16 * 1024;
constexpr uint32_t kSysBase = 0x1FFF0000, kSysSize = 0x10000;  // system memory, OTP, UID, option bytes
}  // namespace mem

class Machine {
public:
    // ---- time ----
    Time now() const { return now_; }
    // CPU work: time passes, peripherals act, interrupts are taken.
    void advance(Time dt);
    // CPU stalled (flash busy): peripherals act, no instruction, no interrupt.
    void stall(Time dt);
    // WFI: sleep until an interrupt would wake the core.
    void wait_for_interrupt();
    // Runs peripheral events up to `t` with interrupts taken (if a boot runs).
    void advance_to(Time t);

    // ---- memories ----
    uint8_t* flash() { return flash_.data(); }
    uint8_t* sram() { return sram_.data(); }
    uint8_t* ccm() { return ccm_.data(); }
    uint8_t* sysmem() { return sys_.data(); }
    // Host pointer for [addr, addr+len) in one memory, or nullptr.
    uint8_t* host_ptr(uint32_t addr, uint32_t len);
    uint32_t mem_read32(uint32_t addr);
    void mem_write32(uint32_t addr, uint32_t value);
    void set_flash_sink(FlashStoreSink* sink) { flash_sink_ = sink; }

    // ---- bus ----
    void attach(Peripheral* p);
    void add_source(EventSource* s);
    void remove_source(EventSource* s);
    Peripheral* find(const char* name) const;
    uint32_t reg_read(uint32_t addr);
    void reg_write(uint32_t addr, uint32_t value);
    // Unmodelled addresses read 0 and ignore writes, and are counted here.
    std::vector<uint32_t> unmapped_accesses;

    // ---- core and interrupts (see scs.cpp) ----
    CoreState core;
    static constexpr int kIrqLines = 104;
    struct Nvic {
        bool enabled[kIrqLines] = {};
        bool pending[kIrqLines] = {};
        bool active[kIrqLines] = {};
        bool level[kIrqLines] = {};
        uint8_t priority[kIrqLines] = {};  // only bits 7:4 are implemented
        uint32_t prigroup = 0;
        uint8_t shpr[12] = {};  // system handler priorities, exceptions 4 to 15
        std::vector<uint8_t> active_levels;  // priorities of the handlers running now
    } nvic;
    void set_irq_level(int irq, bool level);
    void set_core_reg(int which, uint32_t value);
    uint32_t get_core_reg(int which) const;
    // Handlers of the firmware's vector table (index = exception number).
    void set_vector_table(void (*const* table)(), int entries);
    void take_interrupts();  // runs every handler that may run now
    uint64_t interrupts_taken() const { return irqs_taken_; }

    // ---- runs and boots ----
    // Runs fn (firmware code) until it returns or the run ends (app start,
    // reset, halt, stuck, time limit). Time limit is absolute.
    BootEnd run(const std::function<void()>& fn, Time limit = kNever);
    // One boot after a reset of the given cause: peripherals reset, fresh
    // firmware statics, the firmware's reset entry.
    BootEnd boot(ResetCause cause, Time limit = kNever);
    // Boots until a boot ends other than by a reset, or the limit passes.
    BootEnd run_boots(ResetCause first, Time limit = kNever);
    // Ends the current run from inside firmware code: unwinds by longjmp,
    // so the frames it leaves must own no heap memory. Fill extra fields of
    // the end through ending() first.
    [[noreturn]] void end_run(BootEnd::Kind kind, const char* reason = "");
    BootEnd& ending() { return end_; }
    void request_reset(ResetCause cause);  // from models: SYSRESETREQ, IWDG
    bool running() const { return run_depth_ > 0; }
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
    void record(const std::string& name, std::vector<Event::Field> fields = {});
    std::vector<Event> timeline;
    std::function<void(const Event&)> on_event;

    // ---- hooks for runners and host-side peers ----
    // Called after each batch of due events (with the firmware stopped at
    // that point); lockstep runners test their wait conditions here.
    std::function<void()> after_events;
    // Called at the end of power_on_fresh(): host-side peers that outlive
    // board resets (a UART peer) clear themselves here.
    std::vector<std::function<void()>> fresh_hooks;

private:
    friend Machine& machine();
    Machine();
    Time next_event_time() const;
    void run_events_until(Time t, bool interrupts);
    bool wake_pending() const;

    Time now_ = 0;
    Time limit_ = kNever;
    std::vector<uint8_t> flash_, sram_, ccm_, sys_;
    std::vector<Peripheral*> peripherals_;
    std::vector<EventSource*> sources_;
    FlashStoreSink* flash_sink_ = nullptr;
    void (*const* vectors_)() = nullptr;
    int vector_count_ = 0;
    uint64_t irqs_taken_ = 0;
    int run_depth_ = 0;
    std::jmp_buf* jump_ = nullptr;
    ResetCause last_cause_ = ResetCause::Power;
    BootEnd end_;
};

Machine& machine();

// Registers a model with the machine at load time of the sim library:
// `static Registration reg(&model);` in the model's .cpp.
struct Registration {
    explicit Registration(Peripheral* p) { machine().attach(p); }
};

// Bit helpers for models.
constexpr uint32_t bit(unsigned n) { return 1u << n; }

}  // namespace sim
