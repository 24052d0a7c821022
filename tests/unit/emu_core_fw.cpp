// Chip program for the emulator core's tests. It asks the test device which
// check to run, runs it and reports the outcome; each check exercises one
// piece of the core the emulator runner adds to Unicorn.
#include <cstdint>

namespace {
// Forced inline so that run_in_sram and read_flash_in_sram reach the device without a call into
// flash, which would itself wait for the flash operation they time.
__attribute__((always_inline)) inline volatile uint32_t& reg(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t*>(addr);
}
// The test device (a stand-in model of the test).
constexpr uint32_t DEV = 0x5FFF0000;
// These offsets have to agree with the k constants of TestDevice in emu_core_test.cpp.
constexpr uint32_t DEV_TEST = DEV + 0x00, DEV_RESULT = DEV + 0x04, DEV_NOW_US = DEV + 0x08, DEV_TIMER = DEV + 0x0C;
constexpr uint32_t DEV_ACK = DEV + 0x10, DEV_PATCH = DEV + 0x14, DEV_STALL = DEV + 0x18, DEV_FLASH_OP = DEV + 0x1C;
constexpr uint32_t NVIC_ISER0 = 0xE000E100, NVIC_IPR = 0xE000E400, STIR = 0xE000EF00, VTOR = 0xE000ED08;
constexpr uint32_t AIRCR = 0xE000ED0C, SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018;
constexpr uint32_t CPACR = 0xE000ED88, kCpacrFull = 0x00F00000;
constexpr uint32_t DEMCR = 0xE000EDFC, DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004;
// Interrupt n uses vectors[16 + n], so 28 to 31 are the last four entries of the table. The timer
// number must equal kTimerIrq in TestDevice.
constexpr uint32_t kTimerIrq = 28, kSoftA = 29, kSoftB = 30, kSoftC = 31;
constexpr uint32_t kBootMagic = 0xB007B007;

volatile uint32_t svc_count, svc_lr, svc_drop_priv, timer_count, systicks;
volatile uint32_t order[8], order_n, lr_a, lr_b, lr_c, soft_count;
// Lies outside the range reset_entry zeroes, because check_reset has to find its mark again after
// the software reset.
uint32_t boot_marker __attribute__((section(".noinit")));

// Keeps the first eight entries and drops later ones, so order_n stops at 8 instead of running
// past the array.
void log(uint32_t v) {
    if (order_n < 8) order[order_n++] = v;
}
// DSB completes the store that pends an interrupt, and ISB lets the exception be taken before the
// next instruction. The checks rely on both when they read a counter right after writing STIR.
void barrier() { asm volatile("dsb\nisb" ::: "memory"); }
// The priority goes in before the enable, so the interrupt can't be taken at an older priority.
// Only ISER0 is written, hence irq must be below 32; zero bits in that write leave other
// interrupts as they are.
void enable(uint32_t irq, uint8_t prio) {
    *reinterpret_cast<volatile uint8_t*>(NVIC_IPR + irq) = prio;
    reg(NVIC_ISER0) = 1u << irq;
}
// Gives the exception return value only when inlined into a handler and used before another call
// there overwrites LR.
uint32_t lr_now() {
    uint32_t v;
    asm volatile("mov %0, lr" : "=r"(v));
    return v;
}
}  // namespace

extern "C" {
void reset_entry();
// Counts SVCs whatever their immediate, and clears CONTROL.nPRIV on the one whose number is in
// svc_drop_priv; zero means none. Handler mode is privileged, so the write works even when the
// caller could not do it itself.
void svc_handler() {
    svc_lr = lr_now();
    ++svc_count;
    if (svc_drop_priv != 0 && svc_count == svc_drop_priv) {
        uint32_t c;
        asm volatile("mrs %0, control" : "=r"(c));
        asm volatile("msr control, %0\nisb" ::"r"(c & ~1u));
    }
}
// The acknowledge lowers the device's line. Left high, it would pend the interrupt again on return
// and timer_count would pass 1.
void timer_handler() {
    ++timer_count;
    reg(DEV_ACK) = 1;
}
void systick_handler() { ++systicks; }
// Its first run pends soft_c between its two log entries, which shows whether a more urgent
// interrupt nests. Where soft_c is not enabled, it merely stays pending. soft_count rises last, so
// it counts completed runs.
void soft_a() {
    lr_a = lr_now();
    log(kSoftA);
    if (order_n == 1 && soft_count == 0) {
        reg(STIR) = kSoftC;
        barrier();
    }
    log(100 + kSoftA);
    ++soft_count;
}
void soft_b() {
    lr_b = lr_now();
    log(kSoftB);
}
void soft_c() {
    lr_c = lr_now();
    log(kSoftC);
}
// Reports a value that is neither pass (1) nor fail (2), so a stray exception can be told from a
// failed check.
void unexpected() {
    reg(DEV_RESULT) = 0xBAD;
    for (;;) {
    }
}
// Naked, so the function starts with the halfword of "movs r0, #1" and no prologue. The device
// overwrites just that halfword, and the BX LR after it stays.
__attribute__((noinline, naked)) int patchable() { asm volatile("movs r0, #1\nbx lr"); }
// Kept out of line, as the test looks for this function's name in the reported fault; the same
// holds for touch_unmodelled.
__attribute__((noinline)) void fault_here() { asm volatile("udf #0"); }
__attribute__((noinline)) uint32_t touch_unmodelled() { return reg(0x40000400); }
extern uint32_t __main_stack_end__[], __process_stack_end__[], __bss_base__[], __bss_end__[];
extern uint32_t __ramfunc_base__[], __ramfunc_end__[], __ramfunc_load__[];
volatile uint32_t unpriv_control, unpriv_basepri, unpriv_sp, unpriv_control_between, unpriv_sp_between;
void unpriv_sequence();
}

using Vector = void (*)();
// The table keeps its rows, as the vector numbers run.
// clang-format off
__attribute__((section(".vectors"), used)) const Vector vectors[16 + 32] = {
    reinterpret_cast<Vector>(__main_stack_end__), reset_entry, unexpected, unexpected, unexpected, unexpected,
    unexpected, nullptr, nullptr, nullptr, nullptr, svc_handler, unexpected, nullptr, unexpected, systick_handler,
    unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected,
    unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected,
    unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected, unexpected,
    unexpected, unexpected, unexpected, unexpected, timer_handler, soft_a, soft_b, soft_c};
// clang-format on

// Unprivileged thread mode on the process stack, an SVC that returns to
// it, a second SVC that gives the privilege back, and the return to the
// main stack: all in one frame-free function, since the stack changes under
// it. The first round trip must come back unprivileged on the process stack.
__attribute__((naked)) void unpriv_sequence() {
    // The first five registers go on the main stack, and CONTROL = 3 then selects the process
    // stack and drops privilege. After the first SVC, r3 and r4 record CONTROL and SP; after the
    // second, r5 to r7 record the state with privilege back. Only then can CONTROL = 0 take effect
    // and return to the main stack, where the final pop finds its registers.
    asm volatile(
        "push {r4-r7, lr}\n"
        "ldr r0, =__process_stack_end__\n msr psp, r0\n"
        "movs r0, #3\n msr control, r0\n isb\n"
        "movs r0, #0x40\n msr basepri, r0\n"  // ignored when unprivileged
        "svc #0\n"
        "mrs r3, control\n mov r4, sp\n"
        "svc #1\n"
        "mrs r5, control\n mrs r6, basepri\n mov r7, sp\n"
        "movs r0, #0\n msr control, r0\n isb\n"
        "ldr r0, =unpriv_control_between\n str r3, [r0]\n"
        "ldr r0, =unpriv_sp_between\n str r4, [r0]\n"
        "ldr r0, =unpriv_control\n str r5, [r0]\n"
        "ldr r0, =unpriv_basepri\n str r6, [r0]\n"
        "ldr r0, =unpriv_sp\n str r7, [r0]\n"
        "pop {r4-r7, pc}\n");
}

namespace {
// 0xFFFFFFF9 means a return to thread mode on the main stack with a basic frame, as no
// floating-point instruction has run yet.
bool check_svc() {
    asm volatile("svc #0");
    return svc_count == 1 && svc_lr == 0xFFFFFFF9;
}

bool check_fp_frame() {
    enable(kSoftA, 0x80);
    float out[16];
    uint32_t seen_lr;
    // Loading the registers, raising the interrupt and storing them share one asm block, so no
    // compiled code can change s0 to s15 in between.
    asm volatile(
        "vmov.f32 s0, #1.0\n vmov.f32 s1, #2.0\n vmov.f32 s2, #3.0\n vmov.f32 s3, #4.0\n"
        "vmov.f32 s4, #5.0\n vmov.f32 s5, #6.0\n vmov.f32 s6, #7.0\n vmov.f32 s7, #8.0\n"
        "vmov.f32 s8, #9.0\n vmov.f32 s9, #10.0\n vmov.f32 s10, #11.0\n vmov.f32 s11, #12.0\n"
        "vmov.f32 s12, #13.0\n vmov.f32 s13, #14.0\n vmov.f32 s14, #15.0\n vmov.f32 s15, #16.0\n"
        "str %[irq], [%[stir]]\n dsb\n isb\n"
        "vstmia %[out], {s0-s15}\n"
        :
        : [irq] "r"(kSoftA), [stir] "r"(STIR), [out] "r"(out)
        : "memory", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13", "s14",
          "s15");
    seen_lr = lr_a;
    for (int i = 0; i < 16; ++i)
        if (out[i] != static_cast<float>(i + 1)) return false;
    // 0xFFFFFFE9 differs from 0xFFFFFFF9 in bit 4, which is clear when the frame also holds the
    // floating-point registers.
    return soft_count == 1 && seen_lr == 0xFFFFFFE9;
}

bool check_unpriv() {
    // The first SVC must leave the thread unprivileged, so the privilege returns only on the
    // second. CONTROL therefore reads 3 between the calls and 2 after them.
    svc_drop_priv = 2;
    unpriv_sequence();
    const uint32_t psp_top = reinterpret_cast<uint32_t>(__process_stack_end__);
    // Nothing is pushed on the process stack between the calls: each return
    // must leave it exactly where the exception found it.
    return svc_lr == 0xFFFFFFFD && unpriv_control_between == 3 && unpriv_sp_between == psp_top && unpriv_control == 2 &&
           unpriv_basepri == 0 && unpriv_sp == psp_top;
}

// A and B share a priority, so the lower number, A, goes first although B was pended first. C at
// 0x20 preempts A, and B follows once A ends, which logs 29, 31, 129, 30. C's return value
// 0xFFFFFFF1 leads back to a handler, those of A and B to the thread.
bool check_nesting() {
    enable(kSoftA, 0x80);
    enable(kSoftB, 0x80);
    enable(kSoftC, 0x20);
    // Holds both interrupts back until both are pending; otherwise B would run as soon as it is
    // pended.
    asm volatile("cpsid i" ::: "memory");
    reg(STIR) = kSoftB;
    reg(STIR) = kSoftA;
    barrier();
    asm volatile("cpsie i\n isb" ::: "memory");
    return order_n == 4 && order[0] == kSoftA && order[1] == kSoftC && order[2] == 100 + kSoftA && order[3] == kSoftB &&
           lr_c == 0xFFFFFFF1 && lr_a == 0xFFFFFFF9 && lr_b == 0xFFFFFFF9;
}

bool check_masks() {
    enable(kSoftA, 0x40);
    uint32_t after_basepri = 0, after_primask = 0;
    // BASEPRI 0x30 blocks priorities of 0x30 and above in number, so soft_a at 0x40 has to wait.
    asm volatile("msr basepri, %0\n isb" ::"r"(0x30u) : "memory");
    reg(STIR) = kSoftA;
    barrier();
    const uint32_t masked = soft_count;
    // The load directly follows the unmask, so it reads 1 only if the pending interrupt was taken
    // between these two instructions. The PRIMASK step below works the same way and expects 2.
    asm volatile("msr basepri, %1\n ldr %0, [%2]" : "=&r"(after_basepri) : "r"(0u), "r"(&soft_count) : "memory");
    asm volatile("cpsid i" ::: "memory");
    reg(STIR) = kSoftA;
    barrier();
    asm volatile("cpsie i\n ldr %0, [%1]" : "=&r"(after_primask) : "r"(&soft_count) : "memory");
    return masked == 0 && after_basepri == 1 && after_primask == 2;
}

bool check_wfi() {
    enable(kTimerIrq, 0x80);
    const uint32_t t0 = reg(DEV_NOW_US);
    reg(DEV_TIMER) = 1000;
    asm volatile("wfi" ::: "memory");
    // Read straight after WFI: if WFI fell through without sleeping, the count would still be 0.
    const uint32_t woke = timer_count;
    return woke == 1 && reg(DEV_NOW_US) - t0 >= 1000;
}

// Passing means getting through the sequence; if execution stopped at a WFE, no result would reach
// the device.
bool check_wfe() {
    asm volatile("sev\n wfe\n wfe\n yield\n wfe.w\n" ::: "memory");
    return true;
}

bool check_systick() {
    // TRCENA has to be set before the DWT registers are used.
    reg(DEMCR) = 1u << 24;
    reg(DWT_CYCCNT) = 0;
    reg(DWT_CTRL) = 1;
    const uint32_t t0 = reg(DEV_NOW_US);
    // A reload of 15999 gives 16000 cycles per tick, so three ticks take 3000 us; the check allows
    // 100 us on top.
    reg(SYST_RVR) = 16000 - 1;  // 1 ms at the reset clock
    reg(SYST_CVR) = 0;
    reg(SYST_CSR) = 7;
    while (systicks < 3) asm volatile("wfi");
    reg(SYST_CSR) = 0;
    const uint32_t dt = reg(DEV_NOW_US) - t0;
    return dt >= 3000 && dt <= 3100 && reg(DWT_CYCCNT) > 0;
}

// A floating-point instruction sets CONTROL.FPCA, bit 2. Privileged thread mode on the main stack
// with that bit set reads as 4.
bool check_cpu_model() {
    uint32_t ctl;
    asm volatile("vmov s0, %1\n mrs %0, control" : "=r"(ctl) : "r"(0u) : "s0");
    return ctl == 4;
}

bool check_patch() {
    // Called once before the patch, so that the emulator has already translated the old code and
    // the second call shows whether it was discarded.
    const int before = patchable();
    reg(DEV_PATCH) = 1;
    barrier();
    return before == 1 && patchable() == 2;
}

// The timer falls due at 500 us, inside the 2000 us stall. The full stall must pass, and the
// interrupt must still be taken exactly once.
bool check_stall() {
    enable(kTimerIrq, 0x80);
    const uint32_t t0 = reg(DEV_NOW_US);
    reg(DEV_TIMER) = 500;
    reg(DEV_STALL) = 2000;
    barrier();
    return reg(DEV_NOW_US) - t0 >= 2000 && timer_count == 1;
}

// While a flash operation runs, code in SRAM goes on; the first fetch from
// flash, and a data read of flash, wait for the end. Each operation takes
// kFlashOpUs; the counting loop takes well under that.
constexpr uint32_t kFlashOpUs = 1000, kCountTo = 200;
// Read through a volatile pointer handed to read_flash_in_sram, so the compiler can't replace the
// load with the constant.
const uint32_t flash_word = 0xC0DE;
volatile uint32_t sram_counted, sram_done_us, read_done_us;

// Needs long_call because SRAM is out of reach of a direct branch from flash. The time is stored
// before returning, since the return is the fetch that waits.
__attribute__((section(".ramfunc"), noinline, long_call)) void run_in_sram(uint32_t t0) {
    reg(DEV_FLASH_OP) = kFlashOpUs;
    uint32_t n = 0;
    while (n < kCountTo) {
        n = n + 1;
        // Keeps the compiler from folding the loop into a plain assignment.
        asm volatile("" ::: "memory");
    }
    sram_counted = n;
    sram_done_us = reg(DEV_NOW_US) - t0;
}

__attribute__((section(".ramfunc"), noinline, long_call)) uint32_t read_flash_in_sram(const volatile uint32_t* p,
                                                                                      uint32_t t0) {
    reg(DEV_FLASH_OP) = kFlashOpUs;
    const uint32_t v = *p;
    read_done_us = reg(DEV_NOW_US) - t0;
    return v;
}

bool check_flash_rule() {
    // Started from flash: the next instruction is fetched from flash.
    uint32_t t0 = reg(DEV_NOW_US);
    reg(DEV_FLASH_OP) = kFlashOpUs;
    const bool from_flash_waits = reg(DEV_NOW_US) - t0 >= kFlashOpUs;
    // Started from SRAM: the count ends first, the return to flash waits.
    t0 = reg(DEV_NOW_US);
    run_in_sram(t0);
    const uint32_t back_us = reg(DEV_NOW_US) - t0;
    const bool sram_runs = sram_counted == kCountTo && sram_done_us < kFlashOpUs && back_us >= kFlashOpUs;
    // A data read of flash from SRAM waits.
    t0 = reg(DEV_NOW_US);
    const bool read_waits = read_flash_in_sram(&flash_word, t0) == 0xC0DE && read_done_us >= kFlashOpUs;
    return from_flash_waits && sram_runs && read_waits;
}

// Runs over two boots: the first leaves the mark and requests a reset, the second reads the same
// check number from the device and finds the mark.
bool check_reset() {
    if (boot_marker == kBootMagic) return true;
    boot_marker = kBootMagic;
    // The upper half is the key without which AIRCR ignores the write; bit 2 requests the system
    // reset.
    reg(AIRCR) = 0x05FA0004;
    barrier();
    for (;;) {
    }
}

// The case numbers are the values of enum Check in emu_core_test.cpp and must change together with
// it. An unknown number counts as a failure.
bool run(uint32_t which) {
    switch (which) {
        case 1:
            return check_svc();
        case 2:
            return check_fp_frame();
        case 3:
            return check_unpriv();
        case 4:
            return check_nesting();
        case 5:
            return check_masks();
        case 6:
            return check_wfi();
        case 7:
            return check_wfe();
        case 8:
            return check_systick();
        case 9:
            return check_cpu_model();
        case 10:
            return check_patch();
        case 11:
            return check_stall();
        case 12:
            return check_reset();
        case 13:
            fault_here();
            return false;
        case 14:
            return touch_unmodelled() == 0x12345678;
        case 15:
            // Takes back the FPU access reset_entry granted, so the first floating-point
            // instruction of the check faults.
            reg(CPACR) = 0;
            return check_fp_frame();
        case 16:
            return check_flash_rule();
        default:
            return false;
    }
}
}  // namespace

// Zeroed counters, the SRAM copy of the .ramfunc code, the vector table and FPU access must all be
// in place before run, as the checks depend on them. Writing the result makes the device end the
// boot.
extern "C" __attribute__((noreturn)) void reset_entry() {
    for (uint32_t* p = __bss_base__; p < __bss_end__; ++p) *p = 0;
    for (uint32_t i = 0; __ramfunc_base__ + i < __ramfunc_end__; ++i) __ramfunc_base__[i] = __ramfunc_load__[i];
    reg(VTOR) = reinterpret_cast<uint32_t>(vectors);
    reg(CPACR) = kCpacrFull;
    reg(DEV_RESULT) = run(reg(DEV_TEST)) ? 1 : 2;
    for (;;) asm volatile("wfi");
}
