// The emulator runner: the chip image executed instruction by instruction
// on Unicorn as a Cortex-M4F, with the peripheral models behind its
// memory-mapped I/O. It owns the memories, implements ModelContext for the
// models, keeps virtual time from the executed instructions at the current
// core clock, and does in software what Unicorn leaves out: the system
// control space, exception entry and return, tail-chaining, sleep, and the
// single flash bank's rule (code in SRAM runs while the flash is busy, an
// access to the flash waits).
//
// Every failure the chip would not survive or the models cannot answer (a
// CPU fault, an access no model covers, a broken exception return) ends the
// boot as Halted with a reason naming the address and the code location.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu.h"
#include "elf_image.h"
#include "event_sources.h"
#include "machine.h"
#include "memory.h"
#include "model_context.h"
#include "peripheral.h"
#include "scs.h"

namespace emu {

// How a boot ended: the host runner's kinds, so that one test reads both.
using sim::BootEnd;
using sim::end_name;

namespace mem {
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 256 * 1024;
constexpr uint32_t kBootAlias = 0x00000000;  // boot memory (flash) alias
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 96 * 1024;
constexpr uint32_t kCcmBase = 0x10000000, kCcmSize = 16 * 1024;
constexpr uint32_t kSysBase = 0x1FFF0000, kSysSize = 0x10000;  // system memory, OTP, UID, option bytes
constexpr uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x20000000;
constexpr uint32_t kPpbBase = 0xE0000000, kPpbSize = 0x100000;
constexpr uint8_t kErased = 0xFF;
}  // namespace mem

constexpr uint32_t kResetHclkHz = 16000000;  // HSI16

class EmuBoard : public sim::ModelContext, private ScsHost {
public:
    explicit EmuBoard(Workarounds w = {});
    ~EmuBoard() override;

    // ---- memories ----
    uint8_t* flash() { return flash_->data(); }
    uint8_t* sram() { return sram_->data(); }
    uint8_t* ccm() { return ccm_->data(); }
    uint8_t* sysmem() { return sys_->data(); }
    // The board's memories instead of the runner's own (which serve small
    // test programs); call before the first boot.
    void use_memories(sim::Memory& flash, sim::Memory& sram, sim::Memory& ccm, sim::Memory& sys);
    // The board's interrupt controller model instead of the runner's own;
    // it must be built on this runner's context, and the board resets it
    // (reset_models). Call before the first boot.
    void use_nvic(sim::Nvic& nvic);
    sim::Nvic& nvic() { return *nvic_; }
    // The word at addr in any memory (0 when none holds it).
    uint32_t peek32(uint32_t addr);
    // Host pointer for [addr, addr+len) inside one memory, or nullptr.
    uint8_t* host_ptr(uint32_t addr, uint32_t len);
    // Copies the image's segments into the memories (flash and system
    // memory); returns false, with a reason, if a segment falls outside.
    bool load(const ElfImage& image, std::string* why = nullptr);
    // Erased flash, cleared RAM, time 0, empty timeline.
    void power_on_fresh();

    // ---- models ----
    // Peripherals answer their address window; the board does not own them.
    void attach(sim::Peripheral* p);
    void add_source(sim::EventSource* s);
    void remove_source(sim::EventSource* s);
    // Called after every batch of model events (lockstep peers test their
    // wait conditions here; they may end the run).
    std::function<void()> after_events;
    bool running() const { return running_; }
    // The core clock the instructions run at (the clock model reports it).
    void set_hclk(uint32_t hz);
    uint32_t hclk() const { return hclk_hz_; }
    // CPU stores into flash go here (programming); without a handler they
    // are a failure. The handler changes flash through flash() and reports
    // the range with memory_changed().
    std::function<void(uint32_t addr, uint32_t value, sim::Width w)> flash_store;
    // Execution reaching [lo, hi) ends the boot as AppStarted.
    void set_app_region(uint32_t lo, uint32_t hi) { app_lo_ = lo, app_hi_ = hi; }
    // Symbols for code in the application region (where(), failure
    // reports); nullptr: none. Not owned.
    void set_app_image(const ElfImage* image) { app_image_ = image; }
    // After a boot that ended in AppStarted: the application runs on from
    // its entry, on the same models, until it resets, faults or the limit
    // (absolute). All of SRAM is mapped as memory for it (an application
    // may run code anywhere there); the next boot maps SRAM as before.
    BootEnd run_app(sim::Time limit = sim::kNever);
    // True from run_app() until the next boot.
    bool in_app() const { return in_app_; }
    // Execution reaching addr (a branch target: a function's entry) ends
    // the boot as PeerDone with reason "breakpoint"; 0 clears it. The core
    // is left as it was before the instruction at addr.
    void set_breakpoint(uint32_t addr) { breakpoint_ = addr; }
    // Execution reaching addr (the entry of a handler that loops for a
    // debugger: a fault, NMI or unhandled-vector handler) ends the boot as
    // Halted, "stopped in <name>", with the exception being handled and the
    // code it interrupted.
    void add_stop_point(uint32_t addr, std::string name) { stop_points_.push_back({addr, std::move(name)}); }
    // Called after every register write the CPU makes to a model, with the
    // absolute address (the board wiring follows the clock tree here).
    std::function<void(uint32_t addr)> after_write;
    // Called before every register write the CPU makes to a model (tests
    // trace the order of the firmware's writes here).
    std::function<void(uint32_t addr, uint32_t value)> on_reg_write;
    // Called in boot() after the models' reset, before the first
    // instruction: the board wiring restores what a reset keeps.
    std::function<void()> before_boot;
    // Resets the models at a boot in place of each attached model's reset
    // (a board that links its models resets them in its own order).
    std::function<void(sim::ResetKind, sim::ResetCause)> reset_models;

    // SRAM as an I/O window over its buffer rather than mapped memory
    // (faster stores). Code runs only from mapped memory: the pages that
    // hold the SRAM code range become memory at the first fetch from them,
    // for the rest of the boot. false maps all of SRAM. Set before a boot.
    bool ram_as_mmio = true;
    // The SRAM range [lo, hi) that code runs from; load() takes it from the
    // image's __ramfunc_base__ and __ramfunc_end__ when it has them. With
    // ram_as_mmio, a fetch from SRAM outside its pages ends the boot as
    // Halted. Set before a boot.
    void set_ram_code(uint32_t lo, uint32_t hi) { ram_code_lo_ = lo, ram_code_hi_ = hi; }

    // ---- the flash bank while it erases or programs ----
    // As on the chip: during an operation (flash_operation) the CPU keeps
    // running code from SRAM and takes interrupts whose vector and handler
    // are in SRAM; the first instruction fetched from flash (or its alias
    // at 0), a data read of flash, or a vector fetched from a table in
    // flash waits until the operation ends. While it waits no instruction
    // and no interrupt runs; the models act.
    bool flash_busy() const { return now() < flash_busy_until_; }
    // The flash status register (FLASH_SR; 0: none). A read of it that finds
    // the flash busy lets time run on to the end of the operation or the
    // next model event, whichever comes first: a polling loop's reads until
    // then would find the same, and the loop takes only one round of them.
    // So does a read showing `flash_status_busy` (BSY) with no operation
    // running (a controller stuck busy), up to the next model event.
    uint32_t flash_status_register = 0;
    uint32_t flash_status_busy = 0;
    // Two more loops that can only wait are run as a wait, for the same
    // reason: a read of SYST_CSR that finds the counter running and
    // COUNTFLAG clear, and a block that is one branch to itself (`b .`, a
    // parked core), let time run on to the next model event.
    // Each such wait and the time it took, since power_on_fresh().
    using FetchStalls = sim::Machine::FetchStalls;
    FetchStalls fetch_stalls;

    // ---- runs ----
    // One boot after a reset of the given cause, until it ends (time limit
    // absolute). Models see reset(PowerOn) for a power cause, else System.
    BootEnd boot(sim::ResetCause cause, sim::Time limit = sim::kNever);
    // Goes on with a boot that ended at a breakpoint (or a peer's end),
    // from where the core stopped, until it ends again (limit absolute).
    BootEnd resume(sim::Time limit = sim::kNever);
    // Between boots (after an application start): time runs to t with no
    // code; the models act, and a reset they request is only recorded.
    void idle_until(sim::Time t);
    // Ends the current boot from a host-side peer or test model.
    void end_run(BootEnd::Kind kind, const std::string& reason = {});
    uint64_t instructions() const { return instructions_; }
    uint64_t exceptions_taken() const { return exceptions_; }
    Cpu& cpu() { return cpu_; }
    Scs& scs() { return scs_; }
    // "symbol+0xoff" for a code address, from the loaded image.
    std::string where(uint32_t addr) const;

    std::vector<sim::Event> timeline;
    // Called with every event as it is recorded.
    std::function<void(const sim::Event&)> on_event;

    // ---- ModelContext ----
    sim::Time now() const override;
    void stall(sim::Time dt) override;
    void flash_operation(sim::Time dt) override;
    void set_irq(int irq, bool level) override;
    void record(const std::string& name, std::vector<sim::Event::Field> fields = {}) override;
    void request_stop(sim::StopKind kind, const std::string& reason = {}) override;
    void memory_changed(uint32_t addr, uint32_t len) override;

private:
    // ScsHost
    uint64_t cycles() const override { return cycles_; }
    uint32_t hclk_hz() const override { return hclk_hz_; }

    bool map_memories();
    bool map_sram(uc_engine* uc);
    bool map_code_pages();
    bool map_sram_whole();
    static uint64_t sram_read(uc_engine* uc, uint64_t offset, unsigned size, void* window);
    static void sram_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* window);
    BootEnd run_loop();
    bool reset_core();
    void fail(const std::string& what);
    void stopped_in(const std::string& name);
    void finish(BootEnd::Kind kind, const std::string& reason);
    // Time and events.
    void advance_time_to(sim::Time t);  // no instructions run meanwhile
    void run_models_to(sim::Time t, bool stop_at_end);
    void refresh_next_event();
    // The flash rule.
    static bool in_flash(uint32_t addr);
    void wait_flash();  // at once when the flash is idle
    // A loop that only waits: time runs on to the next model event (or
    // the limit), the core clocked but doing nothing else meanwhile.
    void wait_for_next_event();
    // Exceptions (exceptions.cpp).
    bool try_take_pending(uint32_t return_address);
    bool exception_entry(int exc, uint32_t return_address);
    void exception_return(uint32_t exc_return);
    bool wake_pending();
    bool sleep_until_wake();
    // Bus.
    uint32_t bus_read(uint32_t addr, sim::Width w);
    void bus_write(uint32_t addr, uint32_t value, sim::Width w);
    sim::Peripheral* find(uint32_t addr) const;
    uint32_t block_instructions(uint32_t addr, uint32_t size);
    uint16_t halfword_at(uint32_t addr);
    void apply_flash_stores();
    std::string access_text(const char* what, uint32_t addr, sim::Width w) const;

    // Unicorn callbacks.
    static void hook_block(uc_engine* uc, uint64_t addr, uint32_t size, void* self);
    static void hook_intr(uc_engine* uc, uint32_t intno, void* self);
    static bool hook_invalid(uc_engine* uc, void* self);
    static bool hook_unmapped(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    static void hook_flash_read(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    static bool hook_fetch_prot(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    static bool hook_flash_write(uc_engine* uc, uc_mem_type type, uint64_t addr, int size, int64_t value, void* self);
    static uint64_t mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* self);
    static void mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* self);
    static uint64_t ppb_read(uc_engine* uc, uint64_t offset, unsigned size, void* self);
    static void ppb_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* self);

    Workarounds w_;
    Cpu cpu_;
    sim::Nvic own_nvic_;
    sim::Nvic* nvic_ = &own_nvic_;
    Scs scs_;
    sim::Memory own_flash_, own_sram_, own_ccm_, own_sys_;
    sim::Memory *flash_ = &own_flash_, *sram_ = &own_sram_, *ccm_ = &own_ccm_, *sys_ = &own_sys_;
    std::vector<sim::Peripheral*> peripherals_;
    sim::EventSources sources_;
    const ElfImage* image_ = nullptr;
    const ElfImage* app_image_ = nullptr;
    bool in_app_ = false;

    // Time: now = time_base_ + (cycles_ - cycles_base_) at hclk.
    uint64_t cycles_ = 0, cycles_base_ = 0, instructions_ = 0, exceptions_ = 0;
    sim::Time time_base_ = 0;
    sim::Time service_time_ = 0;
    bool in_service_ = false;
    uint32_t hclk_hz_ = kResetHclkHz;
    sim::Time next_event_ = sim::kNever, limit_ = sim::kNever;

    uint32_t block_addr_ = 0;  // start of the block running now
    uint32_t ram_code_lo_ = 0, ram_code_hi_ = 0;
    // An SRAM I/O window: the offset of its first byte into SRAM.
    struct SramWindow {
        EmuBoard* board;
        uint32_t offset;
    };
    SramWindow sram_windows_[3] = {};  // below, over and above the code pages
    uint32_t code_pages_lo_ = 0, code_pages_hi_ = 0;
    bool code_pages_mapped_ = false, code_pages_wanted_ = false;
    sim::Time flash_busy_until_ = 0;
    bool vector_from_flash_ = false;  // an exception entry fetched its vector from flash
    bool applying_store_ = false;     // a deferred flash store is being applied
    uint32_t store_block_ = 0;        // the block that made it
    std::unordered_map<uint32_t, uint32_t> block_sizes_;
    bool pending_hint_ = false;
    bool running_ = false, ended_ = false, hint_stop_ = false, reset_request_ = false;
    bool pc_written_ = false;  // a hook moved PC since the last block started
    BootEnd end_;
    uint32_t app_lo_ = 0, app_hi_ = 0, breakpoint_ = 0;
    struct StopPoint {
        uint32_t addr;
        std::string name;
    };
    std::vector<StopPoint> stop_points_;
    // The last exception entered and the code it interrupted.
    uint32_t entered_exception_ = 0, entered_from_ = 0;
    struct FlashStore {
        uint32_t addr;
        uint32_t value;
        sim::Width w;
        uint32_t old;
        uint32_t block;  // the code block that stored it
    };
    std::vector<FlashStore> flash_stores_;
};

}  // namespace emu
