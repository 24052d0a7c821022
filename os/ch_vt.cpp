// The kernel's time services on TIM2: the 64-bit time stamp, tick-less
// virtual timers on compare channel 1, and sleeping.
//
// Pending timers sit in a short unsorted list (the system has a handful at
// most); each keeps the counter value it was armed at and its delay, so
// "expired" is an unsigned difference and stays right across the counter's
// wrap.
#include "ch.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace {

constexpr uint32_t kPrescaler1MHz = 167;  // 168 MHz / (167 + 1)
constexpr uint32_t kFullPeriod = 0xFFFFFFFF;

systimestamp_t time_stamp;
virtual_timer_t* pending;  // armed timers, in the order they were armed
virtual_timer_t sleep_timer;
volatile bool sleep_over;

ARCH_INLINE systime_t counter() { return arch::reg_read(TIM2_CNT); }

// Ticks left before vtp expires, 0 once it has (even if not yet run).
sysinterval_t remaining(const virtual_timer_t* vtp, systime_t now) {
    const sysinterval_t elapsed = now - vtp->start;
    return elapsed >= vtp->delay ? 0 : vtp->delay - elapsed;
}

void unlink(virtual_timer_t* vtp) {
    for (virtual_timer_t** link = &pending; *link; link = &(*link)->next) {
        if (*link == vtp) {
            *link = vtp->next;
            return;
        }
    }
}

// Points compare 1 at the nearest expiry, or switches its interrupt off
// when nothing is pending. The stale flag is cleared before enabling, as
// the compare matches (and sets CC1IF) once per period with CC1IE off.
void program_alarm() {
    if (!pending) {
        arch::reg_clear(TIM2_DIER, TIM2_DIER_CC1IE);
        return;
    }
    const systime_t now = counter();
    sysinterval_t next = kFullPeriod;
    for (const virtual_timer_t* t = pending; t; t = t->next) {
        const sysinterval_t left = remaining(t, now);
        if (left < next) next = left;
    }
    if (next < CH_CFG_ST_TIMEDELTA) next = CH_CFG_ST_TIMEDELTA;
    arch::reg_write(TIM2_CCR1, now + next);
    if ((arch::reg_read(TIM2_DIER) & TIM2_DIER_CC1IE) == 0) {
        arch::reg_write(TIM2_SR, ~TIM2_SR_CC1IF);
        arch::reg_set(TIM2_DIER, TIM2_DIER_CC1IE);
    }
}

// The expired timer that is most overdue, so that timers expiring in the
// same pass run in the order of their expiry (equal expiries in the order
// they were armed: the list is newest first); nullptr if none expired.
virtual_timer_t* most_overdue(systime_t now) {
    virtual_timer_t* best = nullptr;
    sysinterval_t best_over = 0;
    for (virtual_timer_t* t = pending; t; t = t->next) {
        const sysinterval_t elapsed = now - t->start;
        if (elapsed < t->delay) continue;
        const sysinterval_t over = elapsed - t->delay;
        if (!best || over >= best_over) {
            best = t;
            best_over = over;
        }
    }
    return best;
}

// Runs every expired timer, each callback with the lock released (the
// callback may take it and may re-arm any timer), then reprograms the
// alarm. Called from the timer interrupt with the kernel lock held.
void process_timers() {
    while (virtual_timer_t* t = most_overdue(counter())) {
        unlink(t);
        const vtfunc_t func = t->func;
        t->func = nullptr;
        chSysUnlockFromISR();
        func(t, t->par);
        chSysLockFromISR();
    }
    program_alarm();
}

void end_sleep(virtual_timer_t*, void*) { sleep_over = true; }

}  // namespace

void st_lld_init() {
    arch::reg_set(RCC_APB1ENR1, RCC_APB1ENR1_TIM2EN);
    arch::reg_set(RCC_APB1SMENR1, RCC_APB1SMENR1_TIM2SMEN);
    arch::reg_set(DBGMCU_APB1FZR1, DBGMCU_APB1FZR1_DBG_TIM2_STOP);
    arch::reg_write(TIM2_PSC, kPrescaler1MHz);
    arch::reg_write(TIM2_ARR, kFullPeriod);
    arch::reg_write(TIM2_CCMR1, 0);
    arch::reg_write(TIM2_CCR1, 0);
    arch::reg_write(TIM2_DIER, 0);
    arch::reg_write(TIM2_CR2, 0);
    arch::reg_write(TIM2_EGR, TIM2_EGR_UG);
    arch::reg_write(TIM2_CR1, TIM2_CR1_CEN);
}

void ch_vt_init() {
    time_stamp = counter();
    pending = nullptr;
}

systime_t chVTGetSystemTimeX() { return counter(); }

// In SRAM: interrupt handlers that run while the flash is busy stamp with it.
ARCH_RAMFUNC systimestamp_t chVTGetTimeStampI() {
    const systime_t now = counter();
    time_stamp += systime_t(now - systime_t(time_stamp));
    return time_stamp;
}

void chVTObjectInit(virtual_timer_t* vtp) {
    vtp->next = nullptr;
    vtp->func = nullptr;
}

bool chVTIsArmedI(const virtual_timer_t* vtp) { return vtp->func != nullptr; }

void chVTDoSetI(virtual_timer_t* vtp, sysinterval_t delay, vtfunc_t func, void* par) {
    if (chVTIsArmedI(vtp)) unlink(vtp);
    vtp->start = counter();
    vtp->delay = delay < CH_CFG_ST_TIMEDELTA ? CH_CFG_ST_TIMEDELTA : delay;
    vtp->func = func;
    vtp->par = par;
    vtp->next = pending;
    pending = vtp;
    program_alarm();
}

void chVTDoResetI(virtual_timer_t* vtp) {
    if (!chVTIsArmedI(vtp)) return;
    unlink(vtp);
    vtp->func = nullptr;
    program_alarm();
}

// The check of the flag and the WFI run with PRIMASK set: an expiry between
// them leaves its interrupt pending, which still wakes the core, and the
// handler runs as soon as PRIMASK is cleared.
void chThdSleep(sysinterval_t delay) {
    if (delay == TIME_IMMEDIATE) return;
    if (delay == TIME_INFINITE) {
        for (;;) arch::wfi();
    }
    sleep_over = false;
    chSysLock();
    chVTDoSetI(&sleep_timer, delay, end_sleep, nullptr);
    chSysUnlock();
    for (;;) {
        arch::disable_irq();
        if (sleep_over) break;
        arch::wfi();
        arch::enable_irq();
    }
    arch::enable_irq();
}

extern "C" void VectorB0(void) {
    CH_IRQ_PROLOGUE();
    const uint32_t flags = arch::reg_read(TIM2_SR) & arch::reg_read(TIM2_DIER);
    arch::reg_write(TIM2_SR, ~flags);
    if (flags & TIM2_SR_CC1IF) {
        chSysLockFromISR();
        process_timers();
        chSysUnlockFromISR();
    }
    CH_IRQ_EPILOGUE();
}
