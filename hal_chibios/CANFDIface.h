// The FDCAN1 driver: ChibiOS::CANIface, the one implementation of
// Orvel_HAL::CANIface.
//
// Classic CAN only (FD operation is never switched on), no acceptance
// filtering (every frame goes to Rx FIFO 0), the three Tx buffers used as a
// FIFO. Received frames go from the controller's FIFOs into a queue of 127
// items inside the object, stamped with micros64, by the line-0 interrupt;
// transmissions finish in the line-1 interrupt. The controller is reached
// only through arch's register access.
//
// Both interrupt handlers and everything they run (FIFO read, queue push,
// time stamp, completion and error handling) are linked in SRAM
// (ARCH_RAMFUNC): the flash stalls every fetch while it erases or programs,
// and the 3-element Rx FIFOs would overflow meanwhile. A queue item is kept
// as a packed 24-byte record (RxRecord) and handed out as a CanRxItem. An
// event handle, when one is set, must keep its signal_ISR and vtable out of
// flash too (nothing in the loader sets one). Files: CANFDIface.cpp (set-up),
// CANFDIface_tx.cpp (transmit path), CANFDIface_rx.cpp (receive path,
// errors, select, interrupt vectors).
#pragma once

#include <cstdint>

#include "hal/CANIface.h"
#include "hal/RingBuffer.h"

namespace ChibiOS {

// Driver counters: zero at start, never reset (init keeps them), wrapping.
struct CanDriverStats {
    uint32_t tx_attempted = 0;           // send calls on a started interface
    uint32_t tx_refused = 0;             // error flag set or length code not allowed
    uint32_t tx_fifo_full = 0;           // send found every Tx buffer busy
    uint32_t tx_completed = 0;           // transmissions the controller reported done
    uint32_t tx_expired = 0;             // cancelled at their deadline
    uint32_t tx_cancelled_on_error = 0;  // FlagCancelOnError transmissions cancelled after a bus error
    uint32_t rx_queued = 0;              // frames moved from an Rx FIFO into the queue
    uint32_t rx_queue_overrun = 0;       // frames taken from an Rx FIFO and dropped: queue full
    uint32_t rx_fifo_lost = 0;           // Rx FIFO reads that found message-lost set
    uint32_t busoff_restarts = 0;
    uint64_t last_tx_done_us = 0;      // time of the latest completion
    uint32_t event_count = 0;          // receive-interrupt passes plus completions
    uint32_t last_error_counters = 0;  // ECR as read when a bus error was logged
    uint32_t fd_tx_attempted = 0;
    uint32_t fd_tx_completed = 0;
    uint32_t fd_rx_read = 0;
    uint32_t rx_queue_peak = 0;  // most items the receive queue held after a push
};

class CANIface : public Orvel_HAL::CANIface {
public:
    using CANFrame = Orvel_HAL::CANFrame;

    // Bit-timing register fields, each as written (quantity - 1), except
    // the sample point.
    struct Timings {
        uint16_t sample_point_pm = 0;  // per mille of the bit time
        uint16_t brp = 0;              // prescaler - 1
        uint8_t sjw = 0;               // jump width - 1; always 0
        uint8_t tseg1 = 0;             // segment 1 - 1
        uint8_t tseg2 = 0;             // segment 2 - 1
    };

    static constexpr uint32_t kRxQueueItems = 128;  // storage; holds 127 (RxQueueCapacity)
    static constexpr uint32_t kRxQueueCapacity = kRxQueueItems - 1;
    static constexpr uint32_t kTxSlots = 32;  // bookkeeping per Tx buffer index
    static constexpr uint32_t kNumFilters = 80;
    static constexpr uint32_t fdcan_kernel_clock_hz = 16000000;

    // Interface `index`; anything but 0 halts the system with
    // "Bad CANIface index.". Touches no register.
    explicit CANIface(uint8_t index);
    // Takes the next index (0 for the first instance).
    CANIface();

    // Configures the controller: clock and reset once per program, NVIC
    // lines 21 and 22 at priority 3 once per instance, configuration mode,
    // empty queue and Tx slots, NBTP (and DBTP when fdbitrate is not 0),
    // message RAM zeroed, interrupts; then starts it unless op_mode is
    // FilterSetupMode. False when a CCCR bit does not settle within 250 ms
    // or a rate has no exact timing; counters are kept.
    bool init(uint32_t bitrate, uint32_t fdbitrate, OperatingMode op_mode) override;
    bool init(uint32_t bitrate, OperatingMode op_mode) override;
    // Ignores the list; starts the controller (leaves configuration mode).
    // False when it does not leave it within 250 ms.
    bool configureFilters(const CanFilterConfig* configs, uint16_t count) override;
    uint32_t getNumFilters() const override { return kNumFilters; }
    // Sum of busoff_restarts, rx_fifo_lost, rx_queue_overrun, tx_refused,
    // tx_cancelled_on_error and tx_expired, read under the system lock.
    uint32_t getErrorCount() const override;
    bool is_busoff() const override { return busoff; }
    bool is_initialized() const override { return initialized; }
    int8_t get_iface_num() const override { return int8_t(iface_num); }
    // Stores the handle (null allowed); always true.
    bool set_event_handle(Orvel_HAL::BinarySemaphore* handle) override;

    // 1: queued in a Tx buffer; 0: all three busy; -1: not started, an
    // error frame, or a length code the format does not allow. Thread only.
    int16_t send(const CANFrame& frame, uint64_t tx_deadline_us, uint16_t flags) override;
    // 1: the oldest queued item was delivered; 0: none, or not started
    // (the item taken is then discarded). Thread only.
    int16_t receive(CANFrame& frame, uint64_t& time_us, uint16_t& flags) override;
    // Cancels transmissions past their deadline, handles logged errors and
    // a bus-off, then reports readiness; waits on the event handle (if one
    // is set) until blocking_deadline_us when nothing requested is ready.
    bool select(bool& read, bool& write, const CANFrame* pending_tx, uint64_t blocking_deadline_us) override;
    void clear_rx() override;
    // Pushes without a lock: interrupt context, or thread under the lock.
    // False (nothing stored) when the queue holds kRxQueueCapacity items.
    bool add_to_rx_queue(const CanRxItem& item) override;

    // Bit-rate fields for target_bitrate at the 16 MHz kernel clock; false
    // (out untouched) when there is no exact solution or the prescaler does
    // not fit the 9-bit NBRP field.
    bool computeTimings(uint32_t target_bitrate, Timings& out) const;

    bool canAcceptNewTxFrame() const;
    bool isRxBufferEmpty() const;
    void checkAvailable(bool& read, bool& write, const CANFrame* pending_tx) const;
    // Interrupt side (called from Vector94/Vector98).
    void handleTxCompleteInterrupt(uint64_t timestamp_us);
    void handleRxInterrupt(uint8_t fifo_index);
    bool readRxFIFO(uint8_t fifo_index);
    void pollErrorFlagsFromISR();
    void handleBusOffInterrupt() { busoff = true; }
    // Thread side.
    void discardTimedOutTxMailboxes(uint64_t now_us);
    void pollErrorFlags();
    void clearErrors();

    const CanDriverStats& get_stats() const { return stats; }

    // The instance owning controller 0 (set by its first init), for the
    // interrupt handlers.
    static CANIface* can_ifaces[1];

private:
    // A queue item as stored: the fields of a CanRxItem without its
    // padding, the payload as two little-endian words (byte 0 lowest), as
    // the controller's message RAM holds it.
    struct RxRecord {
        uint64_t time_us;
        uint32_t id;
        uint32_t payload[CANFrame::MaxDataLen / 4];
        uint8_t dlc;
        bool fdf;
        uint16_t flags;
    };
    static_assert(sizeof(RxRecord) == 24, "a queue item is 24 bytes");
    static RxRecord record_of(const CANFrame& frame, uint64_t time_us, uint16_t flags);
    // The push every producer goes through; keeps rx_queue_peak.
    bool push_record(const RxRecord& record);

    struct TxSlot {
        uint64_t deadline_us = 0;
        CANFrame frame;
        uint32_t buffer_index = 0;
        bool echo : 1;
        bool cancel_on_error : 1;
        bool cancelled : 1;
        bool completed : 1;
        bool armed : 1;
        bool fdf : 1;
        TxSlot() : echo(false), cancel_on_error(false), cancelled(false), completed(false), armed(false), fdf(false) {}
    };

    void setupMessageRam();
    bool leaveConfigAndFail();

    static bool clock_init_;
    static uint8_t next_interface;

    uint32_t requested_bitrate = 0;
    OperatingMode requested_mode = ActiveMode;
    uint32_t std_filter_ram = 0;
    uint32_t ext_filter_ram = 0;
    uint32_t rx_fifo0_ram = 0;
    uint32_t rx_fifo1_ram = 0;
    uint32_t tx_buffer_ram = 0;
    uint32_t fdcan = 0;
    RxRecord rx_storage[kRxQueueItems];
    ByteBuffer rx_bytes;
    RecordQueue<RxRecord> rx_queue;
    TxSlot tx_slots[kTxSlots];
    bool irq_enabled = false;
    bool initialized = false;
    bool rx_seen = false;
    Orvel_HAL::BinarySemaphore* event_handle = nullptr;
    uint8_t iface_num = 0;
    volatile bool busoff = false;
    Timings nominal_timings;
    Timings data_timings;
    uint32_t nominal_bitrate = 0;
    uint32_t data_bitrate = 0;
    CanDriverStats stats;
};

}  // namespace ChibiOS

extern "C" {
// FDCAN1 interrupt line 0 (IRQ 21: Rx FIFOs) and line 1 (IRQ 22:
// transmission completed, bus-off).
void Vector94(void);
void Vector98(void);
}
