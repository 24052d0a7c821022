#include "serial.h"

#include "stm32g4.h"

using namespace stm32g4;

SerialDriver SD1;

namespace {

constexpr uint32_t USART1_KERNEL_CLOCK_HZ = 168000000;

// Word length and parity are the caller's; enables, interrupt enables,
// oversampling and FIFO mode are the driver's.
constexpr uint32_t CR1_FORMAT = USART_CR1_PS | USART_CR1_PCE | USART_CR1_M0 | USART_CR1_M1;
// Line errors are cleared, never signalled on their own (CR3.EIE stays
// off). ICR's clear bits sit at the positions of these ISR flags.
constexpr uint32_t ISR_LINE_ERRORS = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;

constexpr uint32_t BRR_MIN = 16, BRR_MAX = 0xFFFF;
// USART_PRESC codes 0 to 11 divide the kernel clock by these.
constexpr uint16_t PRESC_DIVISORS[] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
// A rate off by more than 1/50 (2 %) would eat most of the receiver's
// tolerance at the far end.
constexpr uint64_t MAX_RATE_ERROR_DIVISOR = 50;

constexpr systimestamp_t NO_DEADLINE = UINT64_MAX;

// Armed for the deadline of a wait, so that the core wakes from WFI even
// when the line stays quiet; its callback has nothing to do.
virtual_timer_t wake_timer;
void wake_up(virtual_timer_t*, void*) {}

// The helpers the interrupt uses are forced inline: they run in SRAM with it.
ARCH_INLINE uint32_t reg(const SerialDriver* sdp, uint32_t offset) { return arch::reg_read(sdp->base + offset); }
ARCH_INLINE void set_reg(const SerialDriver* sdp, uint32_t offset, uint32_t value) {
    arch::reg_write(sdp->base + offset, value);
}

struct Divisor {
    uint32_t presc;  // USART_PRESC code
    uint32_t brr;
};

// The finest divisor (smallest prescaler) that reaches `speed` within the
// tolerated error; presc = array size when there is none.
Divisor divisor_for(uint32_t clock_hz, uint32_t speed) {
    constexpr uint32_t kNone = sizeof(PRESC_DIVISORS) / sizeof(PRESC_DIVISORS[0]);
    if (speed == 0) return {kNone, 0};
    for (uint32_t p = 0; p < kNone; ++p) {
        const uint32_t f = clock_hz / PRESC_DIVISORS[p];
        // (f + speed / 2) / speed, rounded to nearest, in 32 bits: the sum
        // could overflow, so round up exactly when the remainder reaches
        // the other half of the speed.
        const uint64_t brr = f / speed + (f % speed >= speed - speed / 2 ? 1u : 0u);
        if (brr > BRR_MAX) continue;
        if (brr < BRR_MIN) return {kNone, 0};
        const uint64_t produced = brr * speed;  // f as this divisor would need it
        const uint64_t error = f > produced ? f - produced : produced - f;
        if (error * MAX_RATE_ERROR_DIVISOR > produced) return {kNone, 0};
        return {p, uint32_t(brr)};
    }
    return {kNone, 0};
}

template <size_t N>
ARCH_INLINE bool queue_full(const SerialQueue<N>& q) {
    return q.count == N;
}

template <size_t N>
ARCH_INLINE void queue_put(SerialQueue<N>& q, uint8_t b) {
    q.buf[(q.head + q.count) % N] = b;
    ++q.count;
}

template <size_t N>
ARCH_INLINE uint8_t queue_get(SerialQueue<N>& q) {
    const uint8_t b = q.buf[q.head];
    q.head = uint16_t((q.head + 1) % N);
    --q.count;
    return b;
}

// Sleeps once until an interrupt, entered and left with the kernel lock.
// PRIMASK closes the window between releasing the lock and WFI: an
// interrupt that comes in between stays pending and ends the WFI at once.
void sleep_locked() {
    arch::disable_irq();
    chSysUnlock();
    arch::wfi();
    arch::enable_irq();
    chSysLock();
}

// Waits with the kernel lock held until `ready()` holds or the time stamp
// reaches `deadline`. True when ready.
template <typename Ready>
bool wait_locked(Ready ready, systimestamp_t deadline) {
    while (!ready()) {
        const systimestamp_t now = chVTGetTimeStampI();
        if (now >= deadline) return false;
        if (deadline != NO_DEADLINE) {
            const systimestamp_t left = deadline - now;
            chVTDoSetI(&wake_timer, left < TIME_INFINITE ? sysinterval_t(left) : TIME_INFINITE - 1, wake_up, nullptr);
        }
        sleep_locked();
        chVTDoResetI(&wake_timer);
    }
    return true;
}

systimestamp_t deadline_after(sysinterval_t timeout) {
    return timeout == TIME_INFINITE ? NO_DEADLINE : chVTGetTimeStampI() + timeout;
}

// Lets the byte in TDR and the one in the shift register leave before the
// port is disabled, which would drop both. Bounded by two of the longest
// frames at the old speed, so a line that never finishes cannot hang us.
// Kernel lock held, so the interrupt cannot refill TDR meanwhile.
void finish_transmission(SerialDriver* sdp) {
    // 2 * 12 * 10^6 fits 32 bits, so the quotient needs no 64-bit division.
    constexpr uint32_t kMaxFrameBits = 12;  // start, 9 data, 2 stop
    constexpr uint32_t kUsPerSecond = 1000000;
    set_reg(sdp, USART_CR1, reg(sdp, USART_CR1) & ~USART_CR1_TXEIE);
    const systimestamp_t deadline = chVTGetTimeStampI() + 2 * kMaxFrameBits * kUsPerSecond / sdp->speed + 1;
    while (!(reg(sdp, USART_ISR) & USART_ISR_TC) && chVTGetTimeStampI() < deadline) {
    }
}

// A byte that sits in RDR when the port is disabled would be lost with the
// flags; take it into the queue first. Kernel lock held.
void drain_receiver(SerialDriver* sdp) {
    if (!(reg(sdp, USART_ISR) & USART_ISR_RXNE)) return;
    const uint8_t b = uint8_t(reg(sdp, USART_RDR));
    if (!queue_full(sdp->iqueue)) queue_put(sdp->iqueue, b);
}

}  // namespace

void sd_lld_init() {
    SD1 = SerialDriver{};
    SD1.state = SerialDriver::SD_STOP;
    SD1.base = USART1_BASE;
    SD1.clock_hz = USART1_KERNEL_CLOCK_HZ;
    chVTObjectInit(&wake_timer);
}

bool sd_baud_supported(const SerialDriver* sdp, uint32_t speed) {
    return divisor_for(sdp->clock_hz, speed).presc < sizeof(PRESC_DIVISORS) / sizeof(PRESC_DIVISORS[0]);
}

bool sdStart(SerialDriver* sdp, const SerialConfig* config) {
    if (!sd_baud_supported(sdp, config->speed)) return false;
    const Divisor d = divisor_for(sdp->clock_hz, config->speed);
    chSysLock();
    arch::reg_set(RCC_APB2ENR, RCC_APB2ENR_USART1EN);
    (void)arch::reg_read(RCC_APB2ENR);  // the clock must run before the first USART access
    if (sdp->state == SerialDriver::SD_READY) {
        finish_transmission(sdp);
        drain_receiver(sdp);
    }
    // Format and divisor registers take writes only with UE clear.
    set_reg(sdp, USART_CR1, 0);
    set_reg(sdp, USART_PRESC, d.presc);
    set_reg(sdp, USART_BRR, d.brr);
    set_reg(sdp, USART_CR2, config->cr2);
    set_reg(sdp, USART_CR3, config->cr3 & ~USART_CR3_EIE);
    set_reg(sdp, USART_GTPR, config->gtpr);
    set_reg(sdp, USART_RTOR, config->rtor);
    uint32_t cr1 = (config->cr1 & CR1_FORMAT) | USART_CR1_UE | USART_CR1_RE | USART_CR1_TE | USART_CR1_RXNEIE;
    if (sdp->oqueue.count) cr1 |= USART_CR1_TXEIE;
    set_reg(sdp, USART_CR1, cr1);
    sdp->speed = config->speed;
    sdp->state = SerialDriver::SD_READY;
    chSysUnlock();
    return true;
}

size_t chnReadTimeout(SerialDriver* sdp, uint8_t* buf, size_t n, sysinterval_t timeout) {
    size_t got = 0;
    auto& q = sdp->iqueue;
    chSysLock();
    while (got < n) {
        if (q.count == 0) {
            if (timeout == TIME_IMMEDIATE) break;
            if (!wait_locked([&q] { return q.count > 0; }, deadline_after(timeout))) break;
        }
        while (got < n && q.count > 0) buf[got++] = queue_get(q);
    }
    chSysUnlock();
    return got;
}

size_t chnWriteTimeout(SerialDriver* sdp, const uint8_t* buf, size_t n, sysinterval_t timeout) {
    if (sdp->state != SerialDriver::SD_READY) return 0;
    size_t put = 0;
    auto& q = sdp->oqueue;
    chSysLock();
    while (put < n) {
        if (queue_full(q)) {
            if (timeout == TIME_IMMEDIATE) break;
            if (!wait_locked([&q] { return !queue_full(q); }, deadline_after(timeout))) break;
        }
        const size_t before = put;
        while (put < n && !queue_full(q)) queue_put(q, buf[put++]);
        // The interrupt turns TXEIE off when the queue runs dry.
        if (put != before) set_reg(sdp, USART_CR1, reg(sdp, USART_CR1) | USART_CR1_TXEIE);
    }
    chSysUnlock();
    return put;
}

// In SRAM with everything it calls: it keeps the line drained while the
// flash is busy.
extern "C" ARCH_RAMFUNC void VectorD4(void) {
    CH_IRQ_PROLOGUE();
    SerialDriver* sdp = &SD1;
    const uint32_t isr = reg(sdp, USART_ISR);
    if (isr & ISR_LINE_ERRORS) set_reg(sdp, USART_ICR, isr & ISR_LINE_ERRORS);
    chSysLockFromISR();
    if (isr & USART_ISR_RXNE) {
        const uint8_t b = uint8_t(reg(sdp, USART_RDR));
        if (!queue_full(sdp->iqueue)) queue_put(sdp->iqueue, b);
    }
    const uint32_t cr1 = reg(sdp, USART_CR1);
    if ((isr & USART_ISR_TXE) && (cr1 & USART_CR1_TXEIE)) {
        if (sdp->oqueue.count) {
            set_reg(sdp, USART_TDR, queue_get(sdp->oqueue));
        } else {
            set_reg(sdp, USART_CR1, cr1 & ~USART_CR1_TXEIE);
        }
    }
    chSysUnlockFromISR();
    CH_IRQ_EPILOGUE();
}
