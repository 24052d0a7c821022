/*
 * Drives firmware through virtual time. A register access reaches its model through reg_read or
 * reg_write, then a stop the model asked for is acted on, then time is charged. Time moves in
 * run_events_until, which runs due events, checks for a stop, calls after_events and takes
 * interrupts, whose handlers can re-enter the same path. boot resets models and firmware statics,
 * then calls run, which sets the jump point that end_run leaves by. While the flash controller is
 * busy, code_runs, code_entered and data_read turn flash fetches into stalls, where events run but
 * interrupts wait.
 */
#include "machine.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void arch_host_reset_entry();

namespace sim {

// These strings go into the "reset" and "boot" events of the timeline, so changing one changes
// what readers of the timeline see.
const char* cause_name(ResetCause cause) {
    switch (cause) {
        case ResetCause::Power:
            return "power";
        case ResetCause::Watchdog:
            return "watchdog";
        case ResetCause::Software:
            return "software";
        case ResetCause::Pin:
            return "pin";
    }
    return "?";
}

const char* end_name(BootEnd::Kind kind) {
    switch (kind) {
        case BootEnd::Returned:
            return "returned";
        case BootEnd::AppStarted:
            return "app_start";
        case BootEnd::ResetRequested:
            return "reset_requested";
        case BootEnd::WatchdogReset:
            return "watchdog_reset";
        case BootEnd::Halted:
            return "halt";
        case BootEnd::Stuck:
            return "stuck";
        case BootEnd::TimeLimit:
            return "time_limit";
        case BootEnd::PowerLoss:
            return "power_loss";
        case BootEnd::PeerDone:
            return "peer_done";
    }
    return "?";
}

// Returns false and leaves *cause untouched for an end that is not a reset, such as Halted or
// TimeLimit. WatchdogReset gives Watchdog and true, which run_boots uses as the cause of its next
// boot.
bool reset_cause_after(BootEnd::Kind kind, ResetCause* cause) {
    switch (kind) {
        case BootEnd::ResetRequested:
            *cause = ResetCause::Software;
            return true;
        case BootEnd::WatchdogReset:
            *cause = ResetCause::Watchdog;
            return true;
        case BootEnd::PowerLoss:
            *cause = ResetCause::Power;
            return true;
        default:
            return false;
    }
}

// The first field with the key wins. A missing key gives an empty string, the same as a field
// whose value is empty.
std::string Event::get(const std::string& key) const {
    for (const auto& f : fields) {
        if (f.key == key) return f.value;
    }
    return {};
}

namespace {
bool g_machine_built = false;  // the hook may run before machine() exists
}  // namespace

Machine& machine() {
    static Machine m;
    return m;
}

Machine::Machine()
    : board_(*this),
      peer_(*this, board_.usart1_line),
      can_bus_(*this, "can0"),
      can_bus_source_(can_bus_, *this),
      nvic(board_.nvic) {
    // The board's models are attached first, so board_peripherals_ marks where later additions
    // begin; reset_models relies on that split. g_machine_built is set last because entered() must
    // not call machine() while its static object is still being constructed.
    for (Peripheral* p : board_.peripherals()) attach(p);
    board_peripherals_ = peripherals_.size();
    flash_sink_ = &board_.flash_store();
    add_source(&peer_);
    add_source(&can_bus_source_);
    board_.fdcan1.attach(&can_bus_);
    g_machine_built = true;
}

// Instrumented firmware code may still run while the process exits.
Machine::~Machine() { g_machine_built = false; }

// ---------------------------------------------------------------- time

// Events due in the past run now: the host's time only moves forward.
void Machine::run_events_until(Time t, bool interrupts) {
    // The first callback opens a batch: it moves now_ forward, never back, and raises model_depth_
    // so that code run by models is not charged flash stalls. The last callback closes the batch
    // and lowers it again. It returns false once a stop is pending, and now_ then stays at the
    // stop instead of moving on to t.
    const bool through = sources_.run_until(
        t,
        [this](Time at) {
            now_ = std::max(now_, at);
            ++model_depth_;
            return now_;
        },
        [this] { return stop_pending(); },
        [this, interrupts] {
            --model_depth_;
            // A stop ends the run here, with the time where it was asked
            // for; in a stall the access that stalled finishes first.
            if (stop_pending()) {
                if (interrupts) act_on_stop();
                return false;
            }
            // The hook counts as model code too, so model_depth_ is raised around it. It may leave
            // by end_run and skip the decrement; run restores the depth in that case.
            if (after_events) {
                ++model_depth_;
                after_events();
                --model_depth_;
            }
            if (interrupts) take_interrupts();
            return true;
        });
    if (!through) return;
    now_ = std::max(now_, t);
    if (interrupts) take_interrupts();
}

// Events up to the limit still run before the run ends there. With limit_ at 100 and now_ at 90, a
// call for 130 runs events through 100 and then ends as TimeLimit. Outside a run the limit is
// ignored and no interrupt is taken.
void Machine::advance_to(Time t) {
    if (running() && t > limit_) {
        run_events_until(limit_, true);
        end_run(BootEnd::TimeLimit);
    }
    run_events_until(t, running());
}

void Machine::advance(Time dt) { advance_to(now_ + dt); }

// Reaching the limit here only leaves a pending stop, because the stalled access has to finish
// before the run can unwind. A stop a model requested on the way keeps priority over the time
// limit.
void Machine::stall(Time dt) {
    Time t = now_ + dt;
    if (running() && t > limit_) {
        run_events_until(limit_, false);
        if (!stop_pending()) stop_ = PendingStop{true, BootEnd::TimeLimit, {}};
        return;
    }
    run_events_until(t, false);
}

void Machine::wait_for_interrupt() {
    // The count is read before take_interrupts, so an interrupt that is already pending ends the
    // wait at once. wake_pending covers a wake without a handler call, which leaves irqs_taken_
    // unchanged. With no event left to come, the loop could never finish, so the run ends as
    // Stuck.
    uint64_t before = irqs_taken_;
    take_interrupts();
    while (irqs_taken_ == before && !wake_pending()) {
        Time next = next_event_time();
        if (next == kNever) end_run(BootEnd::Stuck, "waiting for an interrupt that nothing will raise");
        advance_to(next);
    }
}

// ---------------------------------------------------------------- memories

uint8_t* Machine::host_ptr(uint32_t addr, uint32_t len) {
    for (Memory* m : board_.memories()) {
        if (uint8_t* p = m->ptr(addr, len)) return p;
    }
    return nullptr;
}

// The text is a plain array because end_run leaves this frame by longjmp, which must not skip a
// destructor.
static void bus_fault(uint32_t addr) {
    char text[64];
    snprintf(text, sizeof text, "bus fault at 0x%08x", addr);
    machine().end_run(BootEnd::Halted, text);
}

// Outside a run, a tool reading an unmapped address gets 0 instead of a bus fault. memcpy allows
// any alignment.
uint32_t Machine::mem_read32(uint32_t addr) {
    uint8_t* p = host_ptr(addr, 4);
    if (!p) {
        if (running()) bus_fault(addr);
        return 0;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Machine::mem_write32(uint32_t addr, uint32_t value) {
    // A store into flash never touches the array directly: the sink decides its effect. The sink
    // may request a stop, hence act_on_stop straight after. With a null sink the store is dropped.
    if (addr >= mem::kFlashBase && addr < mem::kFlashBase + mem::kFlashSize) {
        if (flash_sink_) flash_sink_->cpu_store(addr, value);
        act_on_stop();
        return;
    }
    uint8_t* p = host_ptr(addr, 4);
    // Below kSramBase only CCM accepts stores. Other memory there is readable through host_ptr,
    // but a store to it is a bus fault during a run and is ignored otherwise.
    if (!p || addr < mem::kSramBase) {
        if (p && addr >= mem::kCcmBase && addr < mem::kCcmBase + mem::kCcmSize) {
            std::memcpy(p, &value, 4);
            return;
        }
        if (running()) bus_fault(addr);
        return;
    }
    std::memcpy(p, &value, 4);
}

// ---------------------------------------------------------------- bus

void Machine::attach(Peripheral* p) {
    peripherals_.push_back(p);
    // Slots also remember addresses that no model covered, so a new model would stay invisible at
    // such an address unless all of them are forgotten.
    for (DecodedAddress& slot : decoded_) slot.valid = false;
    sources_.add(p);
}

void Machine::add_source(EventSource* s) { sources_.add(s); }

void Machine::remove_source(EventSource* s) { sources_.remove(s); }

Peripheral* Machine::find(const char* name) const {
    for (Peripheral* p : peripherals_) {
        if (std::strcmp(p->name(), name) == 0) return p;
    }
    return nullptr;
}

// Where ranges overlap, the model attached first answers. Testing addr against the base first
// keeps the unsigned subtraction from wrapping, and no end address is computed that could
// overflow.
static Peripheral* first_covering(const std::vector<Peripheral*>& list, uint32_t addr) {
    for (Peripheral* p : list) {
        if (addr >= p->base() && addr - p->base() < p->size()) return p;
    }
    return nullptr;
}

// The firmware polls a handful of registers over and over: their models are
// remembered by address, so most accesses skip the walk over the bus.
Peripheral* Machine::lookup(uint32_t addr) {
    // Direct mapped by word address: 0x40003000 and 0x40003100 are 64 words apart, so both use
    // slot 0 and replace each other. The full address is compared, so a collision costs only a new
    // walk.
    DecodedAddress& slot = decoded_[(addr / sizeof(uint32_t)) % kDecodedSlots];
    if (!slot.valid || slot.addr != addr) slot = DecodedAddress{true, addr, first_covering(peripherals_, addr)};
    return slot.peripheral;
}

// The stop is acted on before time is charged, so an access that requests a reset never returns to
// the firmware.
uint32_t Machine::reg_read(uint32_t addr, Width w) {
    if (on_reg_read) on_reg_read(addr);
    Peripheral* p = lookup(addr);
    uint32_t v = 0;
    if (p) {
        v = p->read(addr - p->base(), w);
    } else {
        unmapped_accesses.push_back(addr);
    }
    act_on_stop();
    // A poll of the flash status that finds it busy (an operation running,
    // or BSY stuck) reads the same until the operation ends or another model
    // acts: time jumps there instead of by one access at a time (interrupts
    // are taken on the way).
    if (p == &board_.flash_ctrl && addr == FlashCtrl::kBase + FlashCtrl::kSrOffset && (v & FlashCtrl::kSrBsy)) {
        // The max guarantees progress of at least one access time, even when the next event is
        // already due. The busy value read before the jump is returned, so the firmware polls once
        // more to see the new state.
        const Time until = std::min(next_event_time(), board_.flash_ctrl.busy_until());
        advance_to(std::max(now_ + kRegisterAccessTime, until));
        return v;
    }
    advance(kRegisterAccessTime);
    return v;
}

void Machine::reg_write(uint32_t addr, uint32_t value, Width w) {
    if (on_reg_write) on_reg_write(addr, value);
    Peripheral* p = lookup(addr);
    if (p) {
        p->write(addr - p->base(), value, w);
    } else {
        unmapped_accesses.push_back(addr);
    }
    act_on_stop();
    advance(kRegisterAccessTime);
}

// ---------------------------------------------------------------- code placement

namespace {
// Set while the firmware library loads, before the runner may exist.
uintptr_t g_ram_code_begin = 0, g_ram_code_end = 0;
}  // namespace

void Machine::entered(const void* code, const void* fn, const void* call_site) {
    if (g_machine_built) machine().code_entered(code, fn, call_site);
}

void Machine::set_ram_code(const void* begin, const void* end) {
    g_ram_code_begin = reinterpret_cast<uintptr_t>(begin);
    g_ram_code_end = reinterpret_cast<uintptr_t>(end);
}

// The range is half open. The symbol lookup is needed only when a test has moved functions out,
// and an address that resolves to no symbol counts as SRAM code.
bool Machine::in_ram_code(const void* pc) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(pc);
    if (a < g_ram_code_begin || a >= g_ram_code_end) return false;
    if (moved_to_flash_.empty()) return true;
    Dl_info info{};
    if (!dladdr(pc, &info) || !info.dli_saddr) return true;
    return moved_to_flash_.count(reinterpret_cast<uintptr_t>(info.dli_saddr)) == 0;
}

void Machine::place_in_flash(const void* fn, bool in_flash) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(fn);
    if (in_flash) {
        moved_to_flash_.insert(a);
    } else {
        moved_to_flash_.erase(a);
    }
}

bool Machine::flash_busy() const { return board_.flash_ctrl.busy(); }

// The whole remaining wait is added to fetch_stalls before stalling, even if the time limit cuts
// the stall short. act_on_stop then ends the run for a stop raised during the stall.
void Machine::wait_flash() {
    if (!flash_busy()) return;
    const Time dt = board_.flash_ctrl.busy_until() - now_;
    ++fetch_stalls.count;
    fetch_stalls.time += dt;
    stall(dt);
    act_on_stop();
}

void Machine::code_runs(const void* pc) {
    if (model_depth_) return;
    if (flash_busy() && !in_ram_code(pc)) wait_flash();
}

// Code in flash waits for its own fetch. SRAM code waits only when its caller's call instruction
// came from flash, and a call from SRAM to SRAM costs nothing.
void Machine::code_entered(const void* code, const void* fn, const void* call_site) {
    if (model_depth_ || !flash_busy()) return;
    if (!in_ram_code(code)) return wait_flash();
    if (in_ram_code(call_site)) return;
    // SRAM code entered by a real call from firmware in flash: the call
    // instruction was fetched from flash. An inlined body's hook runs inside
    // another function than fn; a caller outside the firmware is the runner.
    Dl_info here{}, caller{};
    if (!dladdr(code, &here) || here.dli_saddr != fn) return;
    if (!dladdr(call_site, &caller) || caller.dli_fbase != here.dli_fbase) return;
    wait_flash();
}

void Machine::data_read(uint32_t addr) {
    if (model_depth_) return;
    if (addr >= mem::kFlashBase && addr < mem::kFlashBase + mem::kFlashSize) wait_flash();
}

// ---------------------------------------------------------------- runs

BootEnd Machine::run(const std::function<void()>& fn, Time limit) {
    // Runs can nest: the outer jump point and limit are saved here and put back afterwards. The
    // saved values are set before setjmp and not changed later, so they remain valid after
    // longjmp.
    std::jmp_buf here;
    std::jmp_buf* const outer = jump_;
    const Time outer_limit = limit_;
    jump_ = &here;
    limit_ = limit;
    ++run_depth_;
    BootEnd result;
    end_ = BootEnd{};
    stop_ = PendingStop{};
    const int outer_model_depth = model_depth_;
    if (setjmp(here) == 0) {
        take_interrupts();
        fn();
        result.kind = BootEnd::Returned;
        result.t = now_;
    } else {
        model_depth_ = outer_model_depth;  // a run can end from inside a peer's callback
        result = end_;
    }
    --run_depth_;
    jump_ = outer;
    limit_ = outer_limit;
    return result;
}

void Machine::end_run(BootEnd::Kind kind, const char* reason) {
    if (!jump_) std::abort();  // firmware ended a run that nobody started
    end_.kind = kind;
    end_.t = now_;
    end_.reason = reason;
    std::longjmp(*jump_, 1);
}

// The "reset" event is recorded even when no run is active or an earlier stop is already pending;
// only the stop itself is dropped then.
void Machine::request_stop(StopKind kind, const std::string& reason) {
    if (kind == StopKind::ResetRequest || kind == StopKind::WatchdogReset) {
        const ResetCause cause = kind == StopKind::WatchdogReset ? ResetCause::Watchdog : ResetCause::Software;
        record("reset", {{"cause", cause_name(cause), true}});
    }
    if (!running() || stop_.pending) return;  // the first request of a run wins
    stop_ = PendingStop{true, end_kind(kind), reason};
}

BootEnd::Kind Machine::end_kind(StopKind kind) {
    switch (kind) {
        case StopKind::ResetRequest:
            return BootEnd::ResetRequested;
        case StopKind::WatchdogReset:
            return BootEnd::WatchdogReset;
        case StopKind::PowerLoss:
            return BootEnd::PowerLoss;
        case StopKind::Halt:
            return BootEnd::Halted;
    }
    return BootEnd::Halted;
}

// The flag is cleared first so the next run does not see this stop again. The reason lives in the
// member stop_, so its pointer stays good during the jump.
void Machine::act_on_stop() {
    if (!stop_.pending || !running()) return;
    // No locals here: end_run unwinds by longjmp, past any destructor.
    stop_.pending = false;
    end_run(stop_.kind, stop_.reason.c_str());
}

void Machine::memory_changed(uint32_t, uint32_t) { ++memory_changes_; }

// board_.reset covers the board's own models, so the loop starts after them to avoid a second
// reset.
void Machine::reset_models(ResetKind kind) {
    board_.reset(kind, last_cause_);
    for (size_t i = board_peripherals_; i < peripherals_.size(); ++i) peripherals_[i]->reset(kind);
    core = CoreState{};
    irqs_taken_ = 0;
}

// last_cause_ is set before the models reset, since they are given it. Only Power is a power-on
// reset; other causes reset as System. Time and the timeline carry on from the previous boot.
BootEnd Machine::boot(ResetCause cause, Time limit) {
    app_idle_ = false;
    last_cause_ = cause;
    reset_models(cause == ResetCause::Power ? ResetKind::PowerOn : ResetKind::System);
    record("boot", {{"cause", cause_name(cause), true}});
    fresh_firmware_statics();
    return run([] { arch_host_reset_entry(); }, limit);
}

BootEnd Machine::run_boots(ResetCause first, Time limit) {
    ResetCause cause = first;
    for (;;) {
        BootEnd end = boot(cause, limit);
        // PowerLoss is tested first because reset_cause_after would map it to a Power boot; here
        // it goes back to the caller. The limit is absolute, so all boots share it.
        if (end.kind == BootEnd::PowerLoss || !reset_cause_after(end.kind, &cause)) return end;
    }
}

namespace {
constexpr uint32_t kIwdgKr = 0x00, kIwdgReloadKey = 0xAAAA;  // IWDG_KR and its reload key
}  // namespace

BootEnd Machine::run_app(Time limit) {
    record("app_idle", {{"reason",
                         "the host runner does not execute the application: the board idles and the "
                         "watchdog is reloaded as a healthy application would",
                         true}});
    // While this is set, take_interrupts returns at once. The lambda loops forever, so the run
    // ends only through end_run, after which the flag is cleared.
    app_idle_ = true;
    const BootEnd end = run(
        [this] {
            for (;;) {
                if (board_.iwdg.running()) board_.iwdg.write(kIwdgKr, kIwdgReloadKey, Width::Word);
                advance(kAppIdleStep);
            }
        },
        limit);
    app_idle_ = false;
    return end;
}

// Time returns to 0 before the models reset, so they start from the new time. Extra peripherals,
// event sources, the flash sink and place_in_flash choices are not undone here.
void Machine::power_on_fresh() {
    board_.erase_memories();
    now_ = 0;
    timeline.clear();
    unmapped_accesses.clear();
    last_cause_ = ResetCause::Power;
    memory_changes_ = 0;
    fetch_stalls = FetchStalls{};
    reset_models(ResetKind::PowerOn);
    fresh_firmware_statics();
    peer_.clear();
    can_bus_.reset();
    board_.fdcan1.attach(&can_bus_);
    for (auto& hook : fresh_hooks) hook();
}

// ---------------------------------------------------------------- timeline

void Machine::record(Event e) {
    timeline.push_back(e);
    if (on_event) on_event(timeline.back());
}

void Machine::record(const std::string& name, std::vector<Event::Field> fields) {
    record(Event{now_, name, std::move(fields)});
}

// ---------------------------------------------------------------- interrupts

bool Machine::wake_pending() const { return nvic.wakes(masks()); }

// Runs, one after another and nested by priority, every handler that may run
// now: the interrupt controller says which, the runner calls it.
void Machine::take_interrupts() {
    // Nesting comes from recursion: a handler's register access advances time, which calls this
    // again, and the controller decides whether another exception may run. If a run ends inside a
    // handler, ipsr is not restored; the next boot clears it in reset_models.
    if (!running() || !vectors_ || app_idle_) return;
    for (;;) {
        const int exception = nvic.next_exception(masks());
        if (exception == 0) return;
        nvic.acknowledge(exception);
        const uint32_t outer_ipsr = core.ipsr;
        core.ipsr = uint32_t(exception);
        ++irqs_taken_;
        // The vector is fetched from where VTOR points.
        const uint32_t vtor = board_.nvic.vtor;
        // Flash counts both at kFlashBase and at its alias from address 0. A vector table in SRAM
        // skips this wait, so an SRAM handler can run while the flash is busy.
        if (vtor < mem::kFlashBase + mem::kFlashSize && (vtor >= mem::kFlashBase || vtor < mem::kFlashSize))
            wait_flash();
        // An exception without a handler is still acknowledged and completed, so the loop moves
        // on.
        if (exception < vector_count_ && vectors_[exception]) vectors_[exception]();
        core.ipsr = outer_ipsr;
        nvic.complete(exception);
    }
}

// Only the pointer is kept, so the table must outlive its use. A null table turns interrupt taking
// off.
void Machine::set_vector_table(void (*const* table)(), int entries) {
    vectors_ = table;
    vector_count_ = entries;
}

namespace {
// Core register numbers of sim_core_get/set (arch/host/arch_impl.h).
enum CoreReg : int { kBasepri = 0, kPrimask = 1, kIpsr = 2, kPsp = 3, kMsp = 4, kControl = 5 };
constexpr uint32_t kBasepriMask = 0xFF, kPrimaskMask = 1, kControlMask = 7;
}  // namespace

uint32_t Machine::get_core_reg(int which) const {
    switch (which) {
        case kBasepri:
            return core.basepri;
        case kPrimask:
            return core.primask;
        case kIpsr:
            return core.ipsr;
        case kPsp:
            return core.psp;
        case kMsp:
            return core.msp;
        case kControl:
            return core.control;
        default:
            return 0;
    }
}

// Values are cut to the bits kept: 0x150 written to BASEPRI stores 0x50. IPSR cannot be written.
// Interrupts are taken at the end because lowering a mask may release one that was waiting.
void Machine::set_core_reg(int which, uint32_t value) {
    switch (which) {
        case kBasepri:
            core.basepri = value & kBasepriMask;
            break;
        case kPrimask:
            core.primask = value & kPrimaskMask;
            break;
        case kPsp:
            core.psp = value;
            break;
        case kMsp:
            core.msp = value;
            break;
        case kControl:
            core.control = value & kControlMask;
            break;
        default:
            break;
    }
    take_interrupts();
}

}  // namespace sim
