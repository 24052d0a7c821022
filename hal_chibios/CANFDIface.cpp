// Construction, bit timing, controller set-up and the accessors.
#include "hal_chibios/CANFDIface.h"

#include "arch.h"
#include "hal_chibios/system.h"
#include "os/ch.h"
#include "os/hal.h"
#include "stm32g4.h"

using namespace stm32g4;

namespace ChibiOS {

CANIface* CANIface::can_ifaces[1] = {nullptr};
bool CANIface::clock_init_ = false;
// Number for the next default-constructed object. The first gets 0; a second would get 1 and panic
// in the constructor.
uint8_t CANIface::next_interface = 0;

namespace {

constexpr uint32_t kCccrTimeoutMs = 250;
constexpr uint32_t kIrqPriority = 3;  // NVIC priority byte 0x30, masked by the kernel lock
// Interrupts served: new message and full of both Rx FIFOs, transmission
// completed, bus-off status changed.
constexpr uint32_t kIeServed =
    FDCAN_IR_RF0N | FDCAN_IR_RF0F | FDCAN_IR_RF1N | FDCAN_IR_RF1F | FDCAN_IR_TC | FDCAN_IR_BO;
// Transmission completed and bus-off go to line 1, the Rx FIFO groups stay on line 0.
constexpr uint32_t kIlsLine1Groups = FDCAN_ILS_SMSG | FDCAN_ILS_PERR;
constexpr uint32_t kTxBuffers = 3;
// One bit per Tx buffer: (1 << 3) - 1 = 7.
constexpr uint32_t kTxBufferInterrupts = (1u << kTxBuffers) - 1;

// Bit timing search (16 MHz kernel clock).
constexpr uint32_t kMinQuanta = 3;
constexpr uint32_t kMaxQuantaFast = 10;  // at 1 Mbit/s and above
constexpr uint32_t kMaxQuantaSlow = 17;
constexpr uint32_t kFastRate = 1000000;
constexpr uint32_t kMaxSeg1 = 16, kMaxSeg2 = 8;
constexpr uint32_t kLatestSamplePointPm = 900;
constexpr uint32_t kPerMille = 1000;

// Polls a CCCR bit until it reads `set`, for at most 250 ms of millis().
bool wait_cccr(uint32_t bit, bool set) {
    // The unsigned difference from t0 stays right when millis() wraps.
    const uint32_t t0 = Orvel_HAL::millis();
    for (;;) {
        if (((arch::reg_read(FDCAN_CCCR) & bit) != 0) == set) return true;
        if (Orvel_HAL::millis() - t0 > kCccrTimeoutMs) return false;
    }
}

}  // namespace

CANIface::CANIface(uint8_t index)
    : rx_bytes(reinterpret_cast<uint8_t*>(rx_storage), sizeof rx_storage), rx_queue(&rx_bytes) {
    iface_num = index;
    if (index != 0) Orvel_HAL::panic("Bad CANIface index.");
    fdcan = FDCAN1_BASE;
}

CANIface::CANIface() : CANIface(next_interface++) {}

// Splits a bit into n quanta of p kernel clocks, trying the largest n first, with the sample point
// near 7/8. For 1 Mbit/s, q = 16 and n stops at 8, so p = 2, seg1 = 6, seg2 = 1 and the sample
// point is 875 per mille. out is written only on success.
bool CANIface::computeTimings(uint32_t target_bitrate, Timings& out) const {
    if (target_bitrate == 0) return false;
    const uint32_t q = fdcan_kernel_clock_hz / target_bitrate;
    const uint32_t max_quanta = target_bitrate >= kFastRate ? kMaxQuantaFast : kMaxQuantaSlow;
    uint32_t n = max_quanta;
    while (n >= kMinQuanta && q % n != 0) --n;
    if (n < kMinQuanta) return false;
    const uint32_t p = q / n;
    // The search admits prescalers up to 1024, the NBRP field holds 512.
    if (p == 0 || p > FDCAN_NBTP_NBRP_Max + 1) return false;
    const uint32_t shared = n - 1;
    uint32_t seg1 = (7 * shared + 3) / 8;
    uint32_t seg2 = shared - seg1;
    uint32_t sp = kPerMille * (1 + seg1) / (1 + seg1 + seg2);
    // Rounding can put the sample point too late. With n = 12 the first try gives 10 + 1 and 916
    // per mille; the second gives 9 + 2 and 833.
    if (sp > kLatestSamplePointPm) {
        seg1 = (7 * shared - 1) / 8;
        seg2 = shared - seg1;
        sp = kPerMille * (1 + seg1) / (1 + seg1 + seg2);
    }
    // q was truncated, so the rate is computed back and must match exactly: 5 Mbit/s gives q = 3,
    // which is really 5,333,333 bit/s, and is refused. The p == 0 test above, met by rates over
    // the kernel clock, also keeps this division from a zero divisor.
    if (fdcan_kernel_clock_hz / (p * (1 + seg1 + seg2)) != target_bitrate) return false;
    if (seg1 < 1 || seg1 > kMaxSeg1 || seg2 < 1 || seg2 > kMaxSeg2) return false;
    out.sample_point_pm = uint16_t(sp);
    // The register fields hold each value minus one, so an sjw of 0 means one quantum.
    out.brp = uint16_t(p - 1);
    out.sjw = 0;
    out.tseg1 = uint8_t(seg1 - 1);
    out.tseg2 = uint8_t(seg2 - 1);
    return true;
}

bool CANIface::init(uint32_t bitrate, OperatingMode op_mode) { return init(bitrate, 0, op_mode); }

// Ends configuration for an init that cannot go on; the result is false even when INIT clears, so
// callers can return it directly.
bool CANIface::leaveConfigAndFail() {
    arch::reg_clear(FDCAN_CCCR, FDCAN_CCCR_INIT);
    (void)wait_cccr(FDCAN_CCCR_INIT, false);
    return false;
}

// Order matters here: the controller is woken from sleep, INIT is set and confirmed, and then CCE
// opens the configuration registers, which are write-protected without both bits. Timing, message
// RAM and interrupts follow, and clearing INIT last puts the controller on the bus.
bool CANIface::init(uint32_t bitrate, uint32_t fdbitrate, OperatingMode op_mode) {
    if (iface_num >= sizeof can_ifaces / sizeof can_ifaces[0]) return false;
    // The first object to call init stays registered; a repeated init does not change the entry.
    if (!can_ifaces[iface_num]) can_ifaces[iface_num] = this;
    requested_bitrate = bitrate;
    requested_mode = op_mode;

    // The flag is static, so the peripheral is reset once and not on a later init.
    if (!clock_init_) {
        chSysLock();
        arch::reg_set(RCC_APB1ENR1, RCC_APB1ENR1_FDCANEN);
        arch::reg_set(RCC_APB1RSTR1, RCC_APB1RSTR1_FDCANRST);
        arch::reg_clear(RCC_APB1RSTR1, RCC_APB1RSTR1_FDCANRST);
        clock_init_ = true;
        chSysUnlock();
    }
    if (!irq_enabled) {
        chSysLock();
        nvicEnableVector(FDCAN1_IT0_IRQn, kIrqPriority);
        nvicEnableVector(FDCAN1_IT1_IRQn, kIrqPriority);
        irq_enabled = true;
        chSysUnlock();
    }

    chSysLock();
    arch::reg_clear(FDCAN_CCCR, FDCAN_CCCR_CSR);
    if (!wait_cccr(FDCAN_CCCR_CSA, false)) {
        chSysUnlock();
        return false;
    }
    arch::reg_set(FDCAN_CCCR, FDCAN_CCCR_INIT);
    if (!wait_cccr(FDCAN_CCCR_INIT, true)) {
        chSysUnlock();
        return false;
    }
    arch::reg_set(FDCAN_CCCR, FDCAN_CCCR_CCE);
    // With its sources off the controller raises no interrupt while the receive queue and the Tx
    // slots are cleared below; clearing the queue needs both of its sides idle.
    arch::reg_write(FDCAN_IE, 0);
    chSysUnlock();

    rx_queue.clear();
    for (TxSlot& slot : tx_slots) slot = TxSlot();
    rx_seen = false;

    if (!computeTimings(bitrate, nominal_timings)) return leaveConfigAndFail();
    nominal_bitrate = bitrate;
    arch::reg_write(FDCAN_NBTP, uint32_t(nominal_timings.tseg2) << FDCAN_NBTP_NTSEG2_Pos |
                                    uint32_t(nominal_timings.tseg1) << FDCAN_NBTP_NTSEG1_Pos |
                                    uint32_t(nominal_timings.brp) << FDCAN_NBTP_NBRP_Pos |
                                    uint32_t(nominal_timings.sjw) << FDCAN_NBTP_NSJW_Pos);
    if (fdbitrate != 0) {
        // The data phase prescaler has a smaller field than the nominal one, so a rate
        // computeTimings accepts can still be refused here.
        if (!computeTimings(fdbitrate, data_timings) || data_timings.brp > FDCAN_DBTP_DBRP_Max) {
            return leaveConfigAndFail();
        }
        data_bitrate = fdbitrate;
        arch::reg_write(FDCAN_DBTP, uint32_t(data_timings.tseg2) << FDCAN_DBTP_DTSEG2_Pos |
                                        uint32_t(data_timings.tseg1) << FDCAN_DBTP_DTSEG1_Pos |
                                        uint32_t(data_timings.brp) << FDCAN_DBTP_DBRP_Pos);
    }

    setupMessageRam();
    busoff = false;
    // Writing ones clears flags left from before, which would otherwise raise an interrupt as soon
    // as they are enabled.
    arch::reg_write(FDCAN_IR, FDCAN_IR_ALL);
    arch::reg_write(FDCAN_IE, kIeServed);
    arch::reg_write(FDCAN_ILS, kIlsLine1Groups);
    // Transmission completed is signalled only for buffers whose bit is set here, in addition to
    // its bit in FDCAN_IE.
    arch::reg_write(FDCAN_TXBTIE, kTxBufferInterrupts);
    arch::reg_write(FDCAN_ILE, FDCAN_ILE_EINT0 | FDCAN_ILE_EINT1);

    // Leaves INIT set, so the controller stays off the bus until configureFilters clears it.
    if (op_mode == FilterSetupMode) return true;
    arch::reg_clear(FDCAN_CCCR, FDCAN_CCCR_INIT);
    if (!wait_cccr(FDCAN_CCCR_INIT, false)) return false;
    initialized = true;
    return true;
}

void CANIface::setupMessageRam() {
    // A peripheral reset does not clear the message RAM, so old contents are wiped, one 32-bit
    // word at a time.
    for (uint32_t a = SRAMCAN_BASE; a < SRAMCAN_BASE + SRAMCAN_SIZE; a += 4) arch::reg_write(a, 0);
    std_filter_ram = SRAMCAN_FLSSA;
    ext_filter_ram = SRAMCAN_FLESA;
    rx_fifo0_ram = SRAMCAN_RF0SA;
    rx_fifo1_ram = SRAMCAN_RF1SA;
    tx_buffer_ram = SRAMCAN_TBSA;
    arch::reg_write(FDCAN_TXBC, 0);  // Tx FIFO: buffers leave in the order they were filled
}

// The filters passed in are ignored; the call matters as the start step after FilterSetupMode. On
// a running controller INIT is already clear and it just succeeds.
bool CANIface::configureFilters(const CanFilterConfig*, uint16_t) {
    arch::reg_clear(FDCAN_CCCR, FDCAN_CCCR_INIT);
    if (!wait_cccr(FDCAN_CCCR_INIT, false)) return false;
    initialized = true;
    return true;
}

uint32_t CANIface::getErrorCount() const {
    // The lock keeps the six counters from changing between the reads, so the sum belongs to one
    // moment.
    chSysLock();
    const uint32_t sum = stats.busoff_restarts + stats.rx_fifo_lost + stats.rx_queue_overrun + stats.tx_refused +
                         stats.tx_cancelled_on_error + stats.tx_expired;
    chSysUnlock();
    return sum;
}

bool CANIface::set_event_handle(Orvel_HAL::BinarySemaphore* handle) {
    // Only the pointer is kept, so the semaphore must live as long as it is set here.
    event_handle = handle;
    return true;
}

}  // namespace ChibiOS
