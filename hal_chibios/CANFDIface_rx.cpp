// Receive path, error handling, select, and the two interrupt vectors.
#include "arch.h"
#include "hal_chibios/CANFDIface.h"
#include "hal_chibios/system.h"
#include "os/ch.h"
#include "stm32g4.h"

using namespace stm32g4;
using Orvel_HAL::CANFrame;

namespace ChibiOS {

namespace {

constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kBitsPerByte = 8;
constexpr uint8_t kFifoCount = 2;

// micros64 for an interrupt's time stamp: one microsecond earlier, since
// the event happened before the handler ran (never below 0).
ARCH_INLINE uint64_t isr_timestamp() {
    const uint64_t t = Orvel_HAL::micros64();
    return t ? t - 1 : t;
}

ARCH_INLINE uint32_t le_word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << kBitsPerByte | uint32_t{p[2]} << (2 * kBitsPerByte) |
           uint32_t{p[3]} << (3 * kBitsPerByte);
}

// The first n bytes (up to 4) of a little-endian word, the others zero.
ARCH_INLINE uint32_t first_bytes(uint32_t word, uint32_t n) {
    return n >= kWordBytes ? word : word & ((1u << (kBitsPerByte * n)) - 1);
}

}  // namespace

// The interrupt path below runs from SRAM (see the header): it reads no
// table, calls no helper outside SRAM and nothing virtual (a vtable lives in
// flash), and takes the register addresses from its own literals.

// Built field by field: a zeroed record could cost a call of memset, which
// is in flash.
ARCH_RAMFUNC CANIface::RxRecord CANIface::record_of(const CANFrame& frame, uint64_t time_us, uint16_t flags) {
    RxRecord record;
    record.time_us = time_us;
    record.id = frame.id;
    record.payload[0] = le_word(frame.payload);
    record.payload[1] = le_word(frame.payload + kWordBytes);
    record.dlc = frame.dlc;
    record.fdf = frame.fdf;
    record.flags = flags;
    return record;
}

ARCH_RAMFUNC bool CANIface::push_record(const RxRecord& record) {
    if (!rx_queue.push(record)) return false;
    const uint32_t held = rx_queue.count();
    if (held > stats.rx_queue_peak) stats.rx_queue_peak = held;
    return true;
}

ARCH_RAMFUNC bool CANIface::add_to_rx_queue(const CanRxItem& item) {
    return push_record(record_of(item.frame, item.time_us, item.flags));
}

ARCH_RAMFUNC bool CANIface::readRxFIFO(uint8_t fifo_index) {
    const uint64_t t = Orvel_HAL::micros64();
    if (fifo_index >= kFifoCount) return false;
    const uint32_t status_reg = fifo_index == 0 ? FDCAN_RXF0S : FDCAN_RXF1S;
    const uint32_t ack_reg = fifo_index == 0 ? FDCAN_RXF0A : FDCAN_RXF1A;
    const uint32_t ram = fifo_index == 0 ? rx_fifo0_ram : rx_fifo1_ram;
    const uint32_t status = arch::reg_read(status_reg);
    // The lost bit stays set until init clears IR, so it is counted on
    // every later read of that FIFO.
    if (status & FDCAN_RXFS_RFL) ++stats.rx_fifo_lost;
    if ((status & FDCAN_RXFS_FFL_Msk) == 0) return false;
    const uint32_t g = (status & FDCAN_RXFS_FGI_Msk) >> FDCAN_RXFS_FGI_Pos;
    const uint32_t element = ram + SRAMCAN_ELEMENT_SIZE * g;

    RxRecord record;
    record.time_us = t;
    record.flags = 0;
    const uint32_t r0 = arch::reg_read(element);
    if (r0 & FDCAN_ELEM_XTD) {
        record.id = (r0 & FDCAN_ELEM_ID_Msk) | CANFrame::IdFlagExtended;
    } else {
        record.id = (r0 >> FDCAN_ELEM_STDID_Pos) & CANFrame::StdIdMask;
    }
    if (r0 & FDCAN_ELEM_RTR) record.id |= CANFrame::IdFlagRemote;
    const uint32_t r1 = arch::reg_read(element + kWordBytes);
    record.fdf = (r1 & FDCAN_ELEM_FDF) != 0;
    if (record.fdf) ++stats.fd_rx_read;
    // A classic frame with a code above 8 carries 8 bytes; the code is
    // passed up as received. Every code from 8 up stands for at least the
    // 8 bytes the payload area holds, so no length table is read here.
    record.dlc = uint8_t((r1 & FDCAN_ELEM_DLC_Msk) >> FDCAN_ELEM_DLC_Pos);
    const uint32_t len = record.dlc < CANFrame::MaxDataLen ? record.dlc : CANFrame::MaxDataLen;
    const uint32_t data = element + SRAMCAN_DATA_OFFSET;
    record.payload[0] = len > 0 ? first_bytes(arch::reg_read(data), len) : 0;
    record.payload[1] = len > kWordBytes ? first_bytes(arch::reg_read(data + kWordBytes), len - kWordBytes) : 0;
    arch::reg_write(ack_reg, g);

    if (push_record(record)) {
        ++stats.rx_queued;
    } else {
        ++stats.rx_queue_overrun;
    }
    return true;
}

ARCH_RAMFUNC void CANIface::handleRxInterrupt(uint8_t fifo_index) {
    while (readRxFIFO(fifo_index)) rx_seen = true;
    ++stats.event_count;
    if (event_handle) event_handle->signal_ISR();
}

void CANIface::clear_rx() {
    chSysLock();
    rx_queue.clear();
    chSysUnlock();
}

int16_t CANIface::receive(CANFrame& frame, uint64_t& time_us, uint16_t& flags) {
    chSysLock();
    RxRecord record;
    if (!rx_queue.pop(record) || !initialized) {
        chSysUnlock();
        return 0;
    }
    frame = CANFrame();
    frame.id = record.id;
    for (uint32_t i = 0; i < CANFrame::MaxDataLen; ++i) {
        frame.payload[i] = uint8_t(record.payload[i / kWordBytes] >> (kBitsPerByte * (i % kWordBytes)));
    }
    frame.dlc = record.dlc;
    frame.fdf = record.fdf;
    time_us = record.time_us;
    flags = record.flags;
    chSysUnlock();
    Orvel_HAL::CANIface::receive(frame, time_us, flags);
    return 1;
}

bool CANIface::isRxBufferEmpty() const {
    chSysLock();
    const bool empty = rx_queue.is_empty();
    chSysUnlock();
    return empty;
}

ARCH_RAMFUNC void CANIface::pollErrorFlagsFromISR() {
    // Reading ECR clears the error-logging count: each burst is acted on once.
    if ((arch::reg_read(FDCAN_ECR) & FDCAN_ECR_CEL_Msk) == 0) return;
    stats.last_error_counters = arch::reg_read(FDCAN_ECR);
    for (TxSlot& slot : tx_slots) {
        if (!slot.cancel_on_error || slot.cancelled) continue;
        const uint32_t bit = 1u << slot.buffer_index;
        if (!(arch::reg_read(FDCAN_TXBRP) & bit)) continue;
        arch::reg_write(FDCAN_TXBCR, bit);
        slot.cancelled = true;
        ++stats.tx_cancelled_on_error;
    }
}

void CANIface::pollErrorFlags() {
    chSysLock();
    pollErrorFlagsFromISR();
    chSysUnlock();
}

void CANIface::clearErrors() {
    if (!busoff) return;
    // The controller runs its bus-off recovery once INIT is cleared.
    arch::reg_clear(FDCAN_CCCR, FDCAN_CCCR_INIT);
    ++stats.busoff_restarts;
    busoff = false;
}

void CANIface::checkAvailable(bool& read, bool& write, const CANFrame* pending_tx) const {
    write = false;
    read = !isRxBufferEmpty();
    if (pending_tx) write = canAcceptNewTxFrame();
}

bool CANIface::select(bool& read, bool& write, const CANFrame* pending_tx, uint64_t blocking_deadline_us) {
    const bool want_read = read;
    const bool want_write = write;
    uint64_t now = Orvel_HAL::micros64();
    if (!want_read && !want_write) return false;
    discardTimedOutTxMailboxes(now);
    pollErrorFlags();
    clearErrors();
    checkAvailable(read, write, pending_tx);
    if ((read && want_read) || (write && want_write)) return true;
    while (now < blocking_deadline_us) {
        if (!event_handle) return false;
        event_handle->wait(uint32_t(blocking_deadline_us - now));
        checkAvailable(read, write, pending_tx);
        if ((read && want_read) || (write && want_write)) return true;
        now = Orvel_HAL::micros64();
    }
    return false;
}

namespace {

ARCH_RAMFUNC void handleCANInterrupt(uint8_t controller, uint8_t line) {
    CANIface* iface = CANIface::can_ifaces[controller];
    if (!iface) {
        // Flags written when no instance owns the controller.
        arch::reg_write(FDCAN_IR, FDCAN_IR_RF0N);
        arch::reg_write(FDCAN_IR, FDCAN_IR_RF1N);
        arch::reg_write(FDCAN_IR, FDCAN_IR_TEFN);
        return;
    }
    if (line == 1) {
        if (arch::reg_read(FDCAN_IR) & FDCAN_IR_TC) {
            arch::reg_write(FDCAN_IR, FDCAN_IR_TC);
            iface->handleTxCompleteInterrupt(isr_timestamp());
        }
        if (arch::reg_read(FDCAN_IR) & FDCAN_IR_BO) {
            arch::reg_write(FDCAN_IR, FDCAN_IR_BO);
            iface->handleBusOffInterrupt();  // restarted from select (clearErrors)
        }
    } else {
        // Flags are cleared before the FIFO is drained, so a frame arriving
        // meanwhile raises the interrupt again.
        if (arch::reg_read(FDCAN_IR) & (FDCAN_IR_RF0N | FDCAN_IR_RF0F)) {
            arch::reg_write(FDCAN_IR, FDCAN_IR_RF0N | FDCAN_IR_RF0F);
            iface->handleRxInterrupt(0);
        }
        if (arch::reg_read(FDCAN_IR) & (FDCAN_IR_RF1N | FDCAN_IR_RF1F)) {
            arch::reg_write(FDCAN_IR, FDCAN_IR_RF1N | FDCAN_IR_RF1F);
            iface->handleRxInterrupt(1);
        }
    }
    iface->pollErrorFlagsFromISR();
}

}  // namespace

}  // namespace ChibiOS

extern "C" {

ARCH_RAMFUNC void Vector94(void) {
    CH_IRQ_PROLOGUE();
    ChibiOS::handleCANInterrupt(0, 0);
    CH_IRQ_EPILOGUE();
}

ARCH_RAMFUNC void Vector98(void) {
    CH_IRQ_PROLOGUE();
    ChibiOS::handleCANInterrupt(0, 1);
    CH_IRQ_EPILOGUE();
}

}  // extern "C"
