// Transmit path: send into the Tx FIFO, completion, deadline cancel.
#include <cstring>

#include "arch.h"
#include "hal_chibios/CANFDIface.h"
#include "os/ch.h"
#include "stm32g4.h"

using namespace stm32g4;
using Orvel_HAL::CANFrame;

namespace ChibiOS {

namespace {

constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kPayloadWords = CANFrame::MaxDataLen / kWordBytes;

// T0 of a Tx element (R0 of an Rx element has the same layout).
uint32_t element_t0(const CANFrame& frame) {
    uint32_t t0 = 0;
    if (frame.id & CANFrame::IdFlagExtended) {
        // An extended identifier sits in the low bits of T0, while a standard one is shifted up to
        // FDCAN_ELEM_STDID_Pos; XTD tells the controller which layout applies.
        t0 = (frame.id & CANFrame::ExtIdMask) | FDCAN_ELEM_XTD;
    } else {
        t0 = (frame.id & CANFrame::StdIdMask) << FDCAN_ELEM_STDID_Pos;
    }
    if (frame.id & CANFrame::IdFlagRemote) t0 |= FDCAN_ELEM_RTR;
    return t0;
}

// Copies four bytes whatever the length code, so w must stay below kPayloadWords.
uint32_t payload_word(const CANFrame& frame, uint32_t w) {
    uint32_t v = 0;
    std::memcpy(&v, frame.payload + w * kWordBytes, kWordBytes);  // little-endian, byte 0 first
    return v;
}

}  // namespace

// Read without the lock, so the answer is only a hint; send tests the same bit again under the
// lock.
bool CANIface::canAcceptNewTxFrame() const { return (arch::reg_read(FDCAN_TXFQS) & FDCAN_TXFQS_TFQF) == 0; }

int16_t CANIface::send(const CANFrame& frame, uint64_t tx_deadline_us, uint16_t flags) {
    if (!initialized) return -1;
    ++stats.tx_attempted;
    if ((frame.id & CANFrame::IdFlagError) || (frame.dlc > CANFrame::MaxClassicDlc && !frame.fdf) ||
        frame.dlc > CANFrame::MaxDlc) {
        ++stats.tx_refused;
        return -1;
    }

    // Held from reading the put index until the slot is filled: the transmit request goes out
    // before the slot fields are set, and the completion handler must not see the previous
    // transmission's values.
    chSysLock();
    const uint32_t txfqs = arch::reg_read(FDCAN_TXFQS);
    if (txfqs & FDCAN_TXFQS_TFQF) {
        ++stats.tx_fifo_full;
        chSysUnlock();
        return 0;
    }
    // One index selects the message RAM element, the slot and the request bit: put index 2 uses
    // tx_slots[2] and TXBAR bit 4.
    const uint32_t i = (txfqs & FDCAN_TXFQS_TFQPI_Msk) >> FDCAN_TXFQS_TFQPI_Pos;
    TxSlot& slot = tx_slots[i];
    const uint32_t element = tx_buffer_ram + SRAMCAN_ELEMENT_SIZE * i;
    arch::reg_write(element, element_t0(frame));
    uint32_t t1 = uint32_t(frame.dlc) << FDCAN_ELEM_DLC_Pos | i << FDCAN_ELEM_MM_Pos;
    if (frame.fdf) {
        t1 |= FDCAN_ELEM_BRS | FDCAN_ELEM_FDF;
        ++stats.fd_tx_attempted;
    }
    slot.fdf = frame.fdf;
    arch::reg_write(element + kWordBytes, t1);
    // Rounds up to whole words: 5 bytes give (5 + 3) / 4 = 2. The cap keeps payload_word inside
    // the 8-byte payload.
    uint32_t words = (CANFrame::dlcToDataLength(frame.dlc) + kWordBytes - 1) / kWordBytes;
    if (words > kPayloadWords) words = kPayloadWords;
    for (uint32_t w = 0; w < words; ++w) {
        arch::reg_write(element + SRAMCAN_DATA_OFFSET + w * kWordBytes, payload_word(frame, w));
    }
    arch::reg_write(FDCAN_TXBAR, 1u << i);
    slot.deadline_us = tx_deadline_us;
    slot.frame = frame;
    slot.buffer_index = i;
    slot.echo = (flags & FlagEcho) != 0;
    slot.cancel_on_error = (flags & FlagCancelOnError) != 0;
    slot.cancelled = false;
    // Re-arms the slot; left true, the completion handler would skip this transmission.
    slot.completed = false;
    slot.armed = true;
    chSysUnlock();

    Orvel_HAL::CANIface::send(frame, tx_deadline_us, flags);
    return 1;
}

// In SRAM with the rest of the interrupt path (CANFDIface.h).
ARCH_RAMFUNC void CANIface::handleTxCompleteInterrupt(uint64_t timestamp_us) {
    for (uint32_t i = 0; i < kTxSlots; ++i) {
        TxSlot& slot = tx_slots[i];
        // TXBTO stays set until the buffer is refilled: handle each
        // transmission once.
        if (!(arch::reg_read(FDCAN_TXBTO) & (1u << i)) || slot.completed) continue;
        ++stats.tx_completed;
        stats.last_tx_done_us = timestamp_us;
        // The format flag and the echoed frame come from the slot's copy, so message RAM is not
        // read back.
        if (slot.fdf) ++stats.fd_tx_completed;
        slot.completed = true;
        // The queue push of add_to_rx_queue, without the virtual call (the
        // vtable is in flash).
        if (slot.echo && rx_seen) (void)push_record(record_of(slot.frame, timestamp_us, FlagEcho));
        ++stats.event_count;
        if (event_handle) event_handle->signal_ISR();
    }
}

void CANIface::discardTimedOutTxMailboxes(uint64_t now_us) {
    chSysLock();
    for (TxSlot& slot : tx_slots) {
        // A slot never sent from still has buffer_index 0 and deadline 0; without the armed test
        // it would cancel whatever is pending in buffer 0.
        if (slot.cancelled || !slot.armed) continue;
        const uint32_t bit = 1u << slot.buffer_index;
        if (!(arch::reg_read(FDCAN_TXBRP) & bit)) continue;
        // Strictly past: a deadline of 1000 survives at 1000 and is cancelled at 1001.
        if (slot.deadline_us < now_us) {
            arch::reg_write(FDCAN_TXBCR, bit);
            slot.cancelled = true;
            ++stats.tx_expired;
        }
    }
    chSysUnlock();
}

}  // namespace ChibiOS
