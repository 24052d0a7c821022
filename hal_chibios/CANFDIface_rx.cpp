// Receive path, error handling, select, and the two interrupt vectors.
#include <cstring>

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
constexpr uint8_t kFifoCount = 2;

struct FifoRegs {
    uint32_t status;
    uint32_t ack;
};
constexpr FifoRegs kFifo[kFifoCount] = {{FDCAN_RXF0S, FDCAN_RXF0A}, {FDCAN_RXF1S, FDCAN_RXF1A}};

// Flags written to IR when no instance owns the controller.
constexpr uint32_t kOrphanFlags[] = {FDCAN_IR_RF0N, FDCAN_IR_RF1N, FDCAN_IR_TEFN};

// micros64 for an interrupt's time stamp: one microsecond earlier, since
// the event happened before the handler ran (never below 0).
uint64_t isr_timestamp() {
    const uint64_t t = Orvel_HAL::micros64();
    return t ? t - 1 : t;
}

}  // namespace

bool CANIface::add_to_rx_queue(const CanRxItem& item) { return rx_queue.push(item); }

bool CANIface::readRxFIFO(uint8_t fifo_index) {
    const uint64_t t = Orvel_HAL::micros64();
    if (fifo_index >= kFifoCount) return false;
    const FifoRegs& regs = kFifo[fifo_index];
    const uint32_t ram = fifo_index == 0 ? rx_fifo0_ram : rx_fifo1_ram;
    const uint32_t status = arch::reg_read(regs.status);
    // The lost bit stays set until init clears IR, so it is counted on
    // every later read of that FIFO.
    if (status & FDCAN_RXFS_RFL) ++stats.rx_fifo_lost;
    if ((status & FDCAN_RXFS_FFL_Msk) == 0) return false;
    const uint32_t g = (status & FDCAN_RXFS_FGI_Msk) >> FDCAN_RXFS_FGI_Pos;
    const uint32_t element = ram + SRAMCAN_ELEMENT_SIZE * g;

    CanRxItem item;
    CANFrame& frame = item.frame;
    const uint32_t r0 = arch::reg_read(element);
    if (r0 & FDCAN_ELEM_XTD) {
        frame.id = (r0 & FDCAN_ELEM_ID_Msk) | CANFrame::IdFlagExtended;
    } else {
        frame.id = (r0 >> FDCAN_ELEM_STDID_Pos) & CANFrame::StdIdMask;
    }
    if (r0 & FDCAN_ELEM_RTR) frame.id |= CANFrame::IdFlagRemote;
    const uint32_t r1 = arch::reg_read(element + kWordBytes);
    if (r1 & FDCAN_ELEM_FDF) {
        frame.fdf = true;
        ++stats.fd_rx_read;
    }
    // A classic frame with a code above 8 carries 8 bytes; the code is
    // passed up as received.
    frame.dlc = uint8_t((r1 & FDCAN_ELEM_DLC_Msk) >> FDCAN_ELEM_DLC_Pos);
    uint32_t len = CANFrame::dlcToDataLength(frame.dlc);
    if (len > CANFrame::MaxDataLen) len = CANFrame::MaxDataLen;
    for (uint32_t off = 0; off < len; off += kWordBytes) {
        const uint32_t word = arch::reg_read(element + SRAMCAN_DATA_OFFSET + off);
        const uint32_t n = len - off < kWordBytes ? len - off : kWordBytes;
        std::memcpy(frame.payload + off, &word, n);
    }
    arch::reg_write(regs.ack, g);

    item.time_us = t;
    if (add_to_rx_queue(item)) {
        ++stats.rx_queued;
    } else {
        ++stats.rx_queue_overrun;
    }
    return true;
}

void CANIface::handleRxInterrupt(uint8_t fifo_index) {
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
    CanRxItem item;
    if (!rx_queue.pop(item) || !initialized) {
        chSysUnlock();
        return 0;
    }
    frame = item.frame;
    time_us = item.time_us;
    flags = item.flags;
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

void CANIface::pollErrorFlagsFromISR() {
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

void handleCANInterrupt(uint8_t controller, uint8_t line) {
    CANIface* iface = CANIface::can_ifaces[controller];
    if (!iface) {
        for (uint32_t flag : kOrphanFlags) arch::reg_write(FDCAN_IR, flag);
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

void Vector94(void) {
    CH_IRQ_PROLOGUE();
    ChibiOS::handleCANInterrupt(0, 0);
    CH_IRQ_EPILOGUE();
}

void Vector98(void) {
    CH_IRQ_PROLOGUE();
    ChibiOS::handleCANInterrupt(0, 1);
    CH_IRQ_EPILOGUE();
}

}  // extern "C"
