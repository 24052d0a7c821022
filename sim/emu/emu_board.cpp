/*
 * Runs a Cortex-M4 image on Unicorn together with simulated peripherals, on a virtual clock driven
 * by counted instructions. boot() resets the models, opens a fresh core and enters run_loop(),
 * which restarts Unicorn until finish() has set ended_. The block hook does most of the work
 * between instructions: it applies flash stores, charges cycles, serves due events, checks the
 * time limit and takes pending exceptions. Hooks cannot restart the core themselves, so they leave
 * flags that run_loop() reads once Unicorn returns. Memory contents live in host buffers that the
 * core and the models share, so a change made behind the core has to go through memory_changed().
 */
#include "emu_board.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

using sim::Time;
using sim::Width;

namespace {
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint32_t kThumbBit = 1;
constexpr uint16_t kBranchToSelf16 = 0xE7FE;  // b .
constexpr uint16_t kWfi16 = 0xBF30, kWfe16 = 0xBF20, kYield16 = 0xBF10;
constexpr uint16_t kHint32First = 0xF3AF, kWfi32Second = 0x8003, kWfe32Second = 0x8002, kYield32Second = 0x8001;
constexpr uint32_t kExcReturnIntno = 8, kSvcIntno = 2;  // Unicorn's EXCP_EXCEPTION_EXIT, EXCP_SWI

// Thumb-2: a halfword with top five bits 0b11101/0b11110/0b11111 starts a
// 32-bit instruction.
constexpr bool wide_first_half(uint16_t h) { return (h >> 11) >= 0x1D; }

// Separate slots let two results be used in one expression. A returned pointer holds its text only
// until the same slot is written again.
char hex_buf[4][16];
const char* hex(uint32_t v, int slot) {
    std::snprintf(hex_buf[slot], sizeof hex_buf[slot], "0x%08x", v);
    return hex_buf[slot];
}
}  // namespace

// cpu_ keeps a reference to w_ rather than a copy, so it reads the switches of this board for as
// long as both live.
EmuBoard::EmuBoard(Workarounds w)
    : w_(w),
      cpu_(w_),
      own_nvic_(*this),
      scs_(*this, own_nvic_),
      own_flash_(mem::kFlashBase, mem::kFlashSize, mem::kErased),
      own_sram_(mem::kSramBase, mem::kSramSize, 0),
      own_ccm_(mem::kCcmBase, mem::kCcmSize, 0),
      own_sys_(mem::kSysBase, mem::kSysSize, mem::kErased) {
    sources_.add(&scs_);
    // The hint matters only with pending_every_block off: hook_block() then looks for pending
    // exceptions just after one was raised.
    own_nvic_.on_pending = [this] { pending_hint_ = true; };
}

// The controller, its callback and the system control space are switched together. If scs_ kept
// the old one, its register accesses and the interrupt lines would act on different controllers.
void EmuBoard::use_nvic(sim::Nvic& nvic) {
    nvic_ = &nvic;
    nvic_->on_pending = [this] { pending_hint_ = true; };
    scs_.use_nvic(nvic);
}

EmuBoard::~EmuBoard() = default;

// Translates a guest range to host memory, or gives null when no single memory holds it, as for
// peripheral addresses. The 64-bit sum for the alias keeps a range near the top of the address
// space from wrapping to 0.
uint8_t* EmuBoard::host_ptr(uint32_t addr, uint32_t len) {
    for (sim::Memory* m : {flash_, sram_, ccm_, sys_})
        if (uint8_t* p = m->ptr(addr, len)) return p;
    // The boot memory alias at 0 shows flash.
    if (uint64_t{addr} + len <= mem::kFlashSize) return flash_->data() + addr;
    return nullptr;
}

// Reads without stalling or charging cycles. An address with no memory behind it reads as 0, just
// like a stored zero.
uint32_t EmuBoard::peek32(uint32_t addr) {
    uint32_t v = 0;
    if (const uint8_t* p = host_ptr(addr, sizeof v)) std::memcpy(&v, p, sizeof v);
    return v;
}

bool EmuBoard::load(const ElfImage& image, std::string* why) {
    for (const Segment& s : image.segments()) {
        uint8_t* dst = host_ptr(s.addr, static_cast<uint32_t>(s.bytes.size()));
        // The second test refuses segments linked at the boot alias, which host_ptr() would
        // accept. Segments copied before a refused one stay in memory.
        if (!dst || s.addr < mem::kFlashBase) {
            if (why) *why = std::string("segment at ") + hex(s.addr, 0) + " is outside flash and system memory";
            return false;
        }
        std::memcpy(dst, s.bytes.data(), s.bytes.size());
        memory_changed(s.addr, static_cast<uint32_t>(s.bytes.size()));
    }
    // Only the pointer is kept, so the image has to outlive its use by where().
    image_ = &image;
    // The range takes effect when map_sram() next runs, at the following boot.
    if (const uint32_t lo = image.symbol("__ramfunc_base__")) set_ram_code(lo, image.symbol("__ramfunc_end__"));
    return true;
}

// Erases flash as well, so an image has to be loaded after this call, not before. System memory
// keeps its contents, and peripherals are left to the reset in boot().
void EmuBoard::power_on_fresh() {
    flash_->fill(mem::kErased);
    sram_->fill(0);
    ccm_->fill(0);
    cycles_ = cycles_base_ = instructions_ = exceptions_ = 0;
    time_base_ = 0;
    flash_busy_until_ = 0;
    fetch_stalls = FetchStalls{};
    timeline.clear();
    block_sizes_.clear();
}

// Stores pointers only: the memories must outlive the board's use of them, and a core already set
// up keeps its old mappings until the next boot.
void EmuBoard::use_memories(sim::Memory& flash, sim::Memory& sram, sim::Memory& ccm, sim::Memory& sys) {
    flash_ = &flash;
    sram_ = &sram;
    ccm_ = &ccm;
    sys_ = &sys;
}

// A peripheral is both reset by boot() and polled for events. next_event_ is not recomputed here;
// boot() does so before the core runs.
void EmuBoard::attach(sim::Peripheral* p) {
    peripherals_.push_back(p);
    sources_.add(p);
}

void EmuBoard::add_source(sim::EventSource* s) {
    sources_.add(s);
    refresh_next_event();
}

void EmuBoard::remove_source(sim::EventSource* s) {
    sources_.remove(s);
    refresh_next_event();
}

std::string EmuBoard::where(uint32_t addr) const {
    // Slot 3 keeps this text clear of slot 0, which callers use in the same expression. An app_hi_
    // of 0 means that no application range is set.
    std::string s = hex(addr, 3);
    const bool app = app_hi_ != 0 && addr >= app_lo_ && addr < app_hi_;
    const ElfImage* image = app ? app_image_ : image_;
    if (image) s += " (" + std::string(app ? "application: " : "") + image->describe(addr) + ")";
    return s;
}

// ---- time ----

Time EmuBoard::now() const {
    // While a model is served, time is the moment its event was due, not the possibly later point
    // the CPU has reached. Otherwise it follows from the cycles since the last rebase: 32 cycles
    // at 16 MHz add 2000 ns.
    if (in_service_) return service_time_;
    return time_base_ + (cycles_ - cycles_base_) * kNsPerSecond / hclk_hz_;
}

void EmuBoard::set_hclk(uint32_t hz) {
    if (hz == 0 || hz == hclk_hz_) return;
    // Cycles already run must be converted at the old rate, so the base moves before hclk_hz_
    // changes. After 1600 cycles at 16 MHz the base has grown by 100000 ns, and later cycles count
    // at the new rate. Refusing 0 above protects the division in now().
    time_base_ = now();
    cycles_base_ = cycles_;
    hclk_hz_ = hz;
    scs_.clock_changed();
    refresh_next_event();
}

// Models act up to t; the CPU runs nothing meanwhile. A source is served
// at the time it names, even when the CPU ran a little beyond it. Inside a
// boot an end (reset, power loss) stops the models there; between boots
// nothing ends.
void EmuBoard::run_models_to(Time t, bool stop_at_end) {
    if (!(stop_at_end && ended_)) {
        sources_.run_until(
            t,
            [this](Time at) {
                in_service_ = true;
                service_time_ = at;
                return at;
            },
            [] { return false; },
            [this, stop_at_end] {
                // The callback may itself end the boot, so ended_ is tested again after it.
                if (after_events && !ended_) after_events();
                return !(stop_at_end && ended_);
            });
    }
    // This must be cleared before now() is called below, which would otherwise still answer with
    // the time of the last event served.
    in_service_ = false;
    refresh_next_event();
    // The clock only moves forward here. If the CPU had already run past t, its own time stands.
    if (t > now()) {
        time_base_ = t;
        cycles_base_ = cycles_;
    }
}

void EmuBoard::advance_time_to(Time t) { run_models_to(t, true); }

void EmuBoard::idle_until(Time t) { run_models_to(t, false); }

void EmuBoard::refresh_next_event() { next_event_ = sources_.next_event(); }

void EmuBoard::stall(Time dt) {
    // The core is clocked but waits (flash busy): cycles count, nothing runs.
    const Time until = now() + dt;
    // Worked out before the models run, because one of them may change hclk_hz_. A wait of 1000 ns
    // at 16 MHz is 16 cycles.
    const uint64_t stalled = dt * hclk_hz_ / kNsPerSecond;
    advance_time_to(until);
    cycles_ += stalled;
    // The waited cycles are added to the count but their time is already in until. Rebasing here
    // keeps now() from counting them twice.
    time_base_ = until;
    cycles_base_ = cycles_;
}

// ---- the flash rule ----

bool EmuBoard::in_flash(uint32_t addr) {
    const bool bank = addr >= mem::kFlashBase && addr - mem::kFlashBase < mem::kFlashSize;
    const bool alias = addr - mem::kBootAlias < mem::kFlashSize;  // wraps below the alias
    return bank || alias;
}

void EmuBoard::flash_operation(Time dt) {
    // Taking the later end means that a short operation cannot cut a longer one under way.
    flash_busy_until_ = std::max(flash_busy_until_, now() + dt);
    // The instruction after the one that started the operation comes from
    // the same memory: after code in flash it waits at once.
    const uint32_t code = applying_store_ ? store_block_ : block_addr_;
    // A store is applied at the start of the following block, when block_addr_ already names that
    // block, so store_block_ tells where the store came from. Outside a run only the busy time is
    // noted.
    if (running_ && in_flash(code)) wait_flash();
}

// Skips an idle loop straight to the next event or the limit, instead of executing the branch over
// and over. The skipped time still counts as cycles.
void EmuBoard::wait_for_next_event() {
    const Time until = std::min(next_event_, limit_);
    if (until > now()) stall(until - now());
}

// The stall lets models act and may therefore end the boot, so a caller that goes on to run code
// has to check ended_ afterwards.
void EmuBoard::wait_flash() {
    if (!flash_busy()) return;
    const Time dt = flash_busy_until_ - now();
    ++fetch_stalls.count;
    fetch_stalls.time += dt;
    stall(dt);
}

// ---- ModelContext ----

void EmuBoard::set_irq(int irq, bool level) {
    if (irq < 0 || irq >= kIrqLines) return fail("IRQ line " + std::to_string(irq) + " does not exist");
    nvic_->set_line(irq, level);
}

void EmuBoard::record(const std::string& name, std::vector<sim::Event::Field> fields) {
    timeline.push_back({now(), name, std::move(fields)});
    // The listener gets a reference to the stored entry, not a copy, and is called after the entry
    // has joined the timeline.
    if (on_event) on_event(timeline.back());
}

void EmuBoard::request_stop(sim::StopKind kind, const std::string& reason) {
    // The timeline of the host runner: a reset request is recorded at once.
    if (kind == sim::StopKind::ResetRequest || kind == sim::StopKind::WatchdogReset) {
        const sim::ResetCause cause =
            kind == sim::StopKind::WatchdogReset ? sim::ResetCause::Watchdog : sim::ResetCause::Software;
        record("reset", {{"cause", sim::cause_name(cause), true}});
    }
    switch (kind) {
        case sim::StopKind::ResetRequest:
            return finish(BootEnd::ResetRequested, reason);
        case sim::StopKind::WatchdogReset:
            return finish(BootEnd::WatchdogReset, reason);
        case sim::StopKind::PowerLoss:
            return finish(BootEnd::PowerLoss, reason);
        case sim::StopKind::Halt:
            return finish(BootEnd::Halted, reason);
    }
}

void EmuBoard::memory_changed(uint32_t addr, uint32_t len) {
    // Before the first boot there is no core and so nothing translated.
    if (!cpu_.uc()) return;
    // Unicorn caches translations by guest address. Flash is mapped twice over one buffer, so a
    // change in the bank must also drop the code decoded at the alias.
    cpu_.flush_code(addr, len);
    if (addr >= mem::kFlashBase && addr < mem::kFlashBase + mem::kFlashSize)
        cpu_.flush_code(addr - mem::kFlashBase + mem::kBootAlias, len);
    // New contents may split into a different number of instructions, so the cached counts go too.
    if (w_.flush_code) block_sizes_.clear();
}

void EmuBoard::end_run(BootEnd::Kind kind, const std::string& reason) { finish(kind, reason); }

void EmuBoard::finish(BootEnd::Kind kind, const std::string& reason) {
    if (ended_) return;  // the first reason stands
    ended_ = true;
    end_.kind = kind;
    end_.reason = reason;
    end_.t = now();
    // This only asks Unicorn to stop. Hooks and run_loop() test ended_ for the fact itself.
    if (cpu_.uc()) uc_emu_stop(cpu_.uc());
}

void EmuBoard::fail(const std::string& what) {
    // Only a failure that really ends the run leaves a "halt" entry; later ones are dropped here
    // and in finish().
    if (!ended_) record("halt", {{"reason", what, true}});
    finish(BootEnd::Halted, what);
}

void EmuBoard::stopped_in(const std::string& name) {
    std::string what = "the image stopped in " + name;
    const uint32_t exc = cpu_.special().ipsr();
    if (exc != 0) what += " (exception " + std::to_string(exc) + ")";
    // The saved origin belongs to the exception entered last, so it is quoted only if that is the
    // one now active.
    if (exc != 0 && exc == entered_exception_) what += ", entered from " + where(entered_from_);
    fail(what);
}

// ---- boot ----

uint64_t EmuBoard::sram_read(uc_engine*, uint64_t offset, unsigned size, void* window) {
    // Unicorn passes an offset within the window, and w->offset adds the window's place in SRAM.
    // Starting from 0 leaves the upper bytes of a short read clear.
    const auto* w = static_cast<const SramWindow*>(window);
    uint64_t v = 0;
    std::memcpy(&v, w->board->sram_->data() + w->offset + offset, size);
    return v;
}

void EmuBoard::sram_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window) {
    const auto* w = static_cast<const SramWindow*>(window);
    std::memcpy(w->board->sram_->data() + w->offset + offset, &value, size);
}

bool EmuBoard::map_sram(uc_engine* uc) {
    // Unicorn 2.0.1 sends every store to mapped RAM through its dirty-page
    // bookkeeping (four allocations per store); an MMIO window over the same
    // buffer is several times faster, but no code can be fetched from it.
    // So the pages of the SRAM code range are a window of their own, swapped
    // for memory when code first runs there (map_code_pages).
    code_pages_mapped_ = code_pages_wanted_ = false;
    if (!ram_as_mmio)
        return uc_mem_map_ptr(uc, mem::kSramBase, mem::kSramSize, UC_PROT_ALL, sram_->data()) == UC_ERR_OK;
    size_t page = 0;
    if (uc_query(uc, UC_QUERY_PAGE_SIZE, &page) != UC_ERR_OK || page == 0) return false;
    const uint32_t mask = static_cast<uint32_t>(page) - 1, end = mem::kSramBase + mem::kSramSize;
    // Rounds the code range outwards to whole pages, after limiting it to SRAM. With 4 KiB pages,
    // 0x20001010 to 0x20001500 becomes 0x20001000 to 0x20002000.
    uint32_t lo = std::clamp(ram_code_lo_, mem::kSramBase, end) & ~mask;
    uint32_t hi = std::min((std::clamp(ram_code_hi_, mem::kSramBase, end) + mask) & ~mask, end);
    // With no code range, the first window covers all of SRAM and the other two have size 0, which
    // the loop skips.
    if (lo >= hi) lo = hi = end;
    code_pages_lo_ = lo;
    code_pages_hi_ = hi;
    const uint32_t bounds[] = {mem::kSramBase, lo, hi, end};
    for (uint32_t i = 0; i < 3; ++i) {
        // Unicorn keeps a pointer to this entry for its callbacks, so it sits in a member array
        // and not in a local.
        sram_windows_[i] = {this, bounds[i] - mem::kSramBase};
        const uint32_t size = bounds[i + 1] - bounds[i];
        if (size != 0 &&
            uc_mmio_map(uc, bounds[i], size, sram_read, &sram_windows_[i], sram_write, &sram_windows_[i]) != UC_ERR_OK)
            return false;
    }
    return true;
}

bool EmuBoard::map_code_pages() {
    // Between runs of the core only: Unicorn drops its translations and TLB.
    uc_engine* uc = cpu_.uc();
    const uint32_t size = code_pages_hi_ - code_pages_lo_;
    // Set before the swap, so that another refused fetch in this range is reported as a failure
    // instead of asking for the same mapping again. Contents survive, as both mappings use the
    // same buffer.
    code_pages_mapped_ = true;
    return uc_mem_unmap(uc, code_pages_lo_, size) == UC_ERR_OK &&
           uc_mem_map_ptr(uc, code_pages_lo_, size, UC_PROT_ALL, sram_->data() + (code_pages_lo_ - mem::kSramBase)) ==
               UC_ERR_OK;
}

bool EmuBoard::map_memories() {
    uc_engine* uc = cpu_.uc();
    // Flash lacks write permission so that stores to it reach hook_flash_write().
    constexpr uint32_t rx = UC_PROT_READ | UC_PROT_EXEC;
    bool ok = uc_mem_map_ptr(uc, mem::kFlashBase, mem::kFlashSize, rx, flash_->data()) == UC_ERR_OK &&
              uc_mem_map_ptr(uc, mem::kBootAlias, mem::kFlashSize, rx, flash_->data()) == UC_ERR_OK && map_sram(uc) &&
              uc_mem_map_ptr(uc, mem::kCcmBase, mem::kCcmSize, UC_PROT_ALL, ccm_->data()) == UC_ERR_OK &&
              uc_mem_map_ptr(uc, mem::kSysBase, mem::kSysSize, UC_PROT_READ, sys_->data()) == UC_ERR_OK &&
              uc_mmio_map(uc, mem::kPeriphBase, mem::kPeriphSize, mmio_read, this, mmio_write, this) == UC_ERR_OK &&
              uc_mmio_map(uc, mem::kPpbBase, mem::kPpbSize, ppb_read, this, ppb_write, this) == UC_ERR_OK;
    // The handles are not needed again, since the hooks go with the engine, so one variable serves
    // for all. In the calls below, a begin of 1 above an end of 0 makes a hook cover every
    // address.
    uc_hook h;
    ok = ok && uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0) == UC_ERR_OK;
    if (w_.wfe_resume)
        ok = ok &&
             uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0) == UC_ERR_OK;
    ok = ok &&
         uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(hook_unmapped), this, 1, 0) == UC_ERR_OK;
    ok = ok && uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(hook_flash_write), this, 1, 0) ==
                   UC_ERR_OK;
    ok = ok &&
         uc_hook_add(uc, &h, UC_HOOK_MEM_FETCH_PROT, reinterpret_cast<void*>(hook_fetch_prot), this, 1, 0) == UC_ERR_OK;
    // Data reads of flash, at the bank and at its alias, check the flash rule.
    for (const uint32_t base : {mem::kFlashBase, mem::kBootAlias})
        ok = ok && uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hook_flash_read), this, base,
                               base + mem::kFlashSize - 1) == UC_ERR_OK;
    return ok;
}

bool EmuBoard::reset_core() {
    // open() replaces the engine, so mappings and hooks have to be made anew at each reset.
    if (!cpu_.open() || !map_memories()) return false;
    block_sizes_.clear();
    // Reset: MSP and PC from the boot memory's first two words.
    uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, flash_->data(), sizeof sp);
    std::memcpy(&pc, flash_->data() + 4, sizeof pc);
    if ((pc & kThumbBit) == 0) {
        fail(std::string("reset vector ") + hex(pc, 0) + " lacks the Thumb bit (INVSTATE)");
        // True although the boot has failed: fail() has set ended_, which boot() checks next, and
        // its message stands.
        return true;
    }
    // Bit 24 is the Thumb state bit of xPSR. With IPSR and CONTROL at 0 the core starts in
    // privileged thread mode on MSP.
    cpu_.set_mode(1u << 24, 0, sp, 0);
    cpu_.wr(UC_ARM_REG_PC, pc);
    return true;
}

// Time, cycle counts and the timeline carry on from the previous boot; only power_on_fresh()
// clears them. The limit is a point on that running clock, not a duration.
BootEnd EmuBoard::boot(sim::ResetCause cause, Time limit) {
    in_app_ = false;
    ended_ = false;
    end_ = BootEnd{};
    reset_request_ = false;
    flash_stores_.clear();
    flash_busy_until_ = 0;  // a reset ends an operation, as the flash model's reset does
    vector_from_flash_ = false;
    limit_ = limit;
    scs_.reset();
    const sim::ResetKind kind = cause == sim::ResetCause::Power ? sim::ResetKind::PowerOn : sim::ResetKind::System;
    // When set, this callback replaces the default resets below, so it has to reset the interrupt
    // controller as well as the peripherals.
    if (reset_models) {
        reset_models(kind, cause);
    } else {
        nvic_->reset(kind);
        for (sim::Peripheral* p : peripherals_) p->reset(kind);
    }
    set_hclk(kResetHclkHz);
    if (before_boot) before_boot();
    record("boot", {{"cause", sim::cause_name(cause), true}});
    refresh_next_event();
    if (!reset_core()) {
        fail("Unicorn refused to set up the core");
        return end_;
    }
    // A bad reset vector, or a callback that ended the boot, leaves nothing to run.
    if (ended_) return end_;
    return run_loop();
}

// An application may run code anywhere in SRAM, so the windows give way to plain memory. This must
// happen while the core is stopped.
bool EmuBoard::map_sram_whole() {
    if (!ram_as_mmio) return true;
    uc_engine* uc = cpu_.uc();
    code_pages_mapped_ = true;
    return uc_mem_unmap(uc, mem::kSramBase, mem::kSramSize) == UC_ERR_OK &&
           uc_mem_map_ptr(uc, mem::kSramBase, mem::kSramSize, UC_PROT_ALL, sram_->data()) == UC_ERR_OK;
}

BootEnd EmuBoard::run_app(Time limit) {
    if (!in_app_) {
        in_app_ = true;
        if (!map_sram_whole()) {
            // The stop that handed over to the application left ended_ set, and fail() would be
            // ignored without this.
            ended_ = false;
            fail("Unicorn refused to map SRAM for the application");
            return end_;
        }
    }
    return resume(limit);
}

// Goes on from the core's present PC with registers and memory as they are; only the previous end
// and the limit are replaced.
BootEnd EmuBoard::resume(Time limit) {
    ended_ = false;
    end_ = BootEnd{};
    limit_ = limit;
    refresh_next_event();
    return run_loop();
}

BootEnd EmuBoard::run_loop() {
    running_ = true;
    while (!ended_) {
        const uint32_t pc = cpu_.rd(UC_ARM_REG_PC);
        hint_stop_ = false;
        pc_written_ = false;
        const uc_err err = uc_emu_start(cpu_.uc(), pc | kThumbBit, 0, 0, 0);
        // Tested before err, because a hook that ends the run may also make Unicorn return an
        // error, and the hook's reason is the better one.
        if (ended_) break;
        // The refused fetch also comes back as an error, so this too precedes the check of err.
        // After mapping, the loop retries from the same PC.
        if (code_pages_wanted_) {
            code_pages_wanted_ = false;
            if (map_code_pages()) continue;
            fail("Unicorn refused to map the SRAM code pages");
            break;
        }
        if (err != UC_ERR_OK) {
            const uint32_t at = cpu_.rd(UC_ARM_REG_PC);
            fail(std::string("CPU fault: ") + uc_strerror(err) + " at pc " + where(at));
            break;
        }
        if (hint_stop_) continue;   // WFE/YIELD: a permitted spurious wake-up
        if (pc_written_) continue;  // a hook moved PC (exception entry or return): Unicorn stops there
        // Otherwise Unicorn stopped at a WFI (PC is past it) or in a hook.
        const uint32_t at = cpu_.rd(UC_ARM_REG_PC);
        // PC is already past the instruction, so a 16-bit WFI lies at PC-2 and a 32-bit one at
        // PC-4. Where no memory can be read the values stay 0 and match neither.
        uint16_t h2 = 0, h4a = 0, h4b = 0;
        if (const uint8_t* p = host_ptr(at - 2, 2)) std::memcpy(&h2, p, 2);
        if (const uint8_t* p = host_ptr(at - 4, 4)) {
            std::memcpy(&h4a, p, 2);
            std::memcpy(&h4b, p + 2, 2);
        }
        const bool wfi = h2 == kWfi16 || (h4a == kHint32First && h4b == kWfi32Second);
        if (wfi && w_.wfi_sleep && !sleep_until_wake()) break;
    }
    running_ = false;
    // A halt that follows a reset request is reported as the reset.
    if (reset_request_ && end_.kind == BootEnd::Halted) end_.kind = BootEnd::ResetRequested;
    end_.t = now();
    return end_;
}

// Time jumps from event to event and no cycles are counted, unlike in stall(). Returns false if
// the run ended during the sleep, true once something can wake the core.
bool EmuBoard::sleep_until_wake() {
    // The core sleeps until an exception would preempt, PRIMASK ignored.
    while (!wake_pending()) {
        // With nothing scheduled no model can raise an interrupt, so waiting would go on for ever.
        if (next_event_ == sim::kNever) {
            fail("WFI with no interrupt that could ever wake the core, at " + where(cpu_.rd(UC_ARM_REG_PC)));
            return false;
        }
        if (next_event_ >= limit_) {
            advance_time_to(limit_);
            finish(BootEnd::TimeLimit, "time limit in WFI");
            return false;
        }
        advance_time_to(next_event_);
        if (ended_) return false;
    }
    return true;
}

// ---- code blocks ----

uint32_t EmuBoard::block_instructions(uint32_t addr, uint32_t size) {
    // The count for a block is cached until memory_changed() or a reset drops it.
    auto it = block_sizes_.find(addr);
    if (it != block_sizes_.end()) return it->second;
    uint32_t n = 0;
    const uint8_t* code = host_ptr(addr, size);
    for (uint32_t off = 0; code && off < size; ++n) {
        uint16_t h = 0;
        std::memcpy(&h, code + off, 2);
        // A block of 6 bytes made of one 16-bit and one 32-bit instruction counts as 2. Memory
        // that host_ptr() cannot reach counts as 0.
        off += wide_first_half(h) ? 4u : 2u;
    }
    block_sizes_.emplace(addr, n);
    return n;
}

uint16_t EmuBoard::halfword_at(uint32_t addr) {
    uint16_t h = 0;
    if (const uint8_t* p = host_ptr(addr, sizeof h)) std::memcpy(&h, p, sizeof h);
    return h;
}

// Runs before a block's first instruction, and the order of its steps matters: earlier stores must
// land before anything looks at flash, and the block is charged before events and the limit are
// checked against the clock.
void EmuBoard::hook_block(uc_engine*, uint64_t address, uint32_t size, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const uint32_t addr = static_cast<uint32_t>(address);
    if (b->ended_) {
        // A PC write after the stop restarted the run at addr: stop again,
        // before the block's first instruction.
        uc_emu_stop(b->cpu_.uc());
        return;
    }
    b->block_addr_ = addr;
    b->pc_written_ = false;
    if (!b->flash_stores_.empty()) b->apply_flash_stores();
    if (b->breakpoint_ != 0 && addr == b->breakpoint_) {
        b->finish(BootEnd::PeerDone, "breakpoint");
        b->cpu_.set_pc(addr);  // abandons the block before its first instruction
        return;
    }
    for (const StopPoint& p : b->stop_points_) {
        if (addr == p.addr) return b->stopped_in(p.name);
    }
    if (b->app_hi_ != 0 && !b->in_app_ && addr >= b->app_lo_ && addr < b->app_hi_) {
        // Read here, at the jump into the application, so that the report shows the state handed
        // over.
        const SpecialRegs s = b->cpu_.special();
        b->finish(BootEnd::AppStarted, "");
        b->end_.entry = addr | kThumbBit;  // as the reset vector holds it, like the host runner reports
        b->end_.sp = b->cpu_.rd(UC_ARM_REG_SP);
        b->end_.vtor = b->nvic_->vtor;
        b->end_.primask = s.primask;
        b->end_.basepri = s.basepri;
        b->end_.control = s.control;
        char entry[16], sp[16];
        std::snprintf(entry, sizeof entry, "0x%08x", b->end_.entry);
        std::snprintf(sp, sizeof sp, "0x%08x", b->end_.sp);
        b->record("app_start", {{"entry", entry, true}, {"sp", sp, true}});
        b->cpu_.set_pc(addr);
        return;
    }
    // The block's first instruction is fetched now; so is a vector the entry
    // into this handler read from a table in flash.
    if ((in_flash(addr) || b->vector_from_flash_) && b->flash_busy()) b->wait_flash();
    b->vector_from_flash_ = false;
    if (b->ended_) {
        b->cpu_.set_pc(addr);  // abandons the block before its first instruction
        return;
    }
    const uint32_t n = b->block_instructions(addr, size);
    // One cycle per instruction, charged in advance: a peripheral access inside the block already
    // sees the time of the block's end.
    b->cycles_ += n;
    b->instructions_ += n;
    if (size == sizeof kBranchToSelf16 && b->halfword_at(addr) == kBranchToSelf16) b->wait_for_next_event();
    if (b->now() >= b->next_event_) b->advance_time_to(b->now());
    if (b->now() >= b->limit_) return b->finish(BootEnd::TimeLimit, "time limit");
    const bool look = b->w_.pending_every_block ? b->nvic_->any_pending() : b->pending_hint_;
    b->pending_hint_ = false;
    // addr is the return address, since the block has yet to run and will start afresh when the
    // handler returns.
    if (look && b->try_take_pending(addr)) {
        // The block did not run: its instructions are given back.
        b->cycles_ -= n;
        b->instructions_ -= n;
    }
}

void EmuBoard::hook_intr(uc_engine*, uint32_t intno, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const uint32_t pc = b->cpu_.rd(UC_ARM_REG_PC);
    // The register read comes back without bit 0, which belongs to the return code: 0xFFFFFFF8 is
    // turned back into 0xFFFFFFF9.
    if (intno == kExcReturnIntno) return b->exception_return(pc | kThumbBit);
    if (intno == kSvcIntno) {
        b->nvic_->set_pending(kExcSvcall);
        // PC is already past the 2-byte SVC, so pc is where the handler returns to and pc - 2
        // names the SVC itself.
        if (!b->try_take_pending(pc))
            b->fail("SVC at " + b->where(pc - 2) + " cannot be taken at the current priority (HardFault)");
        return;
    }
    b->fail("CPU exception " + std::to_string(intno) + " at pc " + b->where(pc));
}

bool EmuBoard::hook_invalid(uc_engine*, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const uint32_t pc = b->cpu_.rd(UC_ARM_REG_PC);
    uint16_t h2 = 0, h4a = 0, h4b = 0;
    if (const uint8_t* p = b->host_ptr(pc - 2, 2)) std::memcpy(&h2, p, 2);
    if (const uint8_t* p = b->host_ptr(pc - 4, 4)) {
        std::memcpy(&h4a, p, 2);
        std::memcpy(&h4b, p + 2, 2);
    }
    const bool hint =
        h2 == kWfe16 || h2 == kYield16 || (h4a == kHint32First && (h4b == kWfe32Second || h4b == kYield32Second));
    // Tells run_loop() that this stop was a hint, so that it simply goes on at the PC past it. For
    // other instructions false leaves the error to be reported as a CPU fault.
    if (hint) b->hint_stop_ = true;
    return hint;
}

bool EmuBoard::hook_unmapped(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const char* what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch"
                       : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                       : "read";
    // Ends the run before Unicorn's own error comes back, so the report names the access and its
    // address.
    b->fail(b->access_text(what, static_cast<uint32_t>(addr), static_cast<Width>(size)) + ": no memory there");
    return false;
}

void EmuBoard::hook_flash_read(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    // Catches a data read in the middle of a block, which the check at block entry cannot see.
    if (b->flash_busy()) b->wait_flash();
}

bool EmuBoard::hook_fetch_prot(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const uint32_t addr = static_cast<uint32_t>(address);
    // Only the first fetch from the code pages takes this path; once they are mapped, a refused
    // fetch falls through to the failure below.
    if (!b->code_pages_mapped_ && addr >= b->code_pages_lo_ && addr < b->code_pages_hi_) {
        // The run stops before the block; run_loop maps the pages and goes on.
        b->code_pages_wanted_ = true;
        return false;
    }
    const bool sram = addr >= mem::kSramBase && addr - mem::kSramBase < mem::kSramSize;
    b->fail(std::string("instruction fetch from ") + hex(addr, 0) +
            (sram ? ": SRAM outside the pages of the SRAM code range (EmuBoard::set_ram_code)"
                  : ": not executable memory") +
            ", after the block at " + b->where(b->block_addr_));
    return false;
}

bool EmuBoard::hook_flash_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* self) {
    auto* b = static_cast<EmuBoard*>(self);
    const uint32_t addr = static_cast<uint32_t>(address);
    const Width w = static_cast<Width>(size);
    // Stores through the boot alias are refused even when a flash model is attached.
    if (!b->flash_store || addr < mem::kFlashBase || addr >= mem::kFlashBase + mem::kFlashSize) {
        b->fail(b->access_text("write", addr, w) + ": read-only memory");
        return false;
    }
    // The store lands in the buffer whatever the hook answers: keep the old
    // contents and let the flash model decide at the next block.
    uint32_t old = 0;
    if (const uint8_t* p = b->host_ptr(addr, static_cast<uint32_t>(size)))
        std::memcpy(&old, p, static_cast<size_t>(size));
    // The block is saved with the store because block_addr_ will have moved on when the store is
    // applied.
    b->flash_stores_.push_back({addr, static_cast<uint32_t>(value), w, old, b->block_addr_});
    return true;
}

void EmuBoard::apply_flash_stores() {
    std::vector<FlashStore> stores;
    // Emptying the member first means that a store queued while the model runs goes into a fresh
    // list and does not disturb this loop.
    stores.swap(flash_stores_);
    for (const FlashStore& s : stores) {
        // Puts the old contents back, so that the model sees flash as it was before this store and
        // decides itself what the cells become.
        if (uint8_t* p = host_ptr(s.addr, static_cast<uint32_t>(s.w))) std::memcpy(p, &s.old, static_cast<size_t>(s.w));
        memory_changed(s.addr, static_cast<uint32_t>(s.w));
        applying_store_ = true;
        store_block_ = s.block;
        flash_store(s.addr, s.value, s.w);
        applying_store_ = false;
    }
}

}  // namespace emu
