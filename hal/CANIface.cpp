#include "hal/CANIface.h"

#include "hal_chibios/system.h"
#include "os/ch.h"

namespace Orvel_HAL {

namespace {
// FD length codes 9..15 and the bytes they stand for.
constexpr uint8_t kFdLengths[] = {12, 16, 20, 24, 32, 48, 64};
}  // namespace

uint8_t CANFrame::dlcToDataLength(uint8_t dlc) {
    if (dlc <= MaxClassicDlc) return dlc;
    if (dlc >= MaxDlc) return kFdLengths[MaxDlc - MaxClassicDlc - 1];
    return kFdLengths[dlc - MaxClassicDlc - 1];
}

int16_t CANIface::send(const CANFrame& frame, uint64_t, uint16_t flags) {
    if (frame_callback.empty()) return 1;
    if (flags & FlagLocalDelivery) {
        CanRxItem item;
        item.time_us = micros64();
        item.flags = FlagLocalDelivery;
        item.frame = frame;
        // The interrupt handlers push without a lock; the lock makes this
        // the only producer while it runs.
        chSysLock();
        (void)add_to_rx_queue(item);
        chSysUnlock();
        return 1;
    }
    frame_callback(uint8_t(get_iface_num()), frame);
    return 1;
}

int16_t CANIface::receive(CANFrame& frame, uint64_t&, uint16_t& flags) {
    if (!frame_callback.empty() && !(flags & FlagLocalDelivery)) frame_callback(uint8_t(get_iface_num()), frame);
    return 1;
}

void CANIface::flush_tx() {}

bool CANIface::register_frame_callback(FrameCb cb) {
    frame_callback = cb;
    return true;
}

}  // namespace Orvel_HAL
