// The hardware-independent CAN vocabulary: the frame record, the receive
// queue item, the flags word of send/receive and the abstract interface
// that the FDCAN driver (hal_chibios/CANFDIface.h) implements.
//
// The base class adds one feature of its own: an optional frame callback
// that is shown every frame sent and received through the interface, and
// local delivery, which puts a copy of a sent frame into the interface's
// own receive queue instead of showing it to the callback.
#pragma once

#include <cstdint>

namespace Orvel_HAL {

// One classic or FD frame. The payload area holds 8 bytes whatever the
// length code says; nothing here reads or writes past them.
struct CANFrame {
    static constexpr uint32_t IdFlagExtended = 0x80000000;  // 29-bit identifier
    static constexpr uint32_t IdFlagRemote = 0x40000000;    // remote frame
    static constexpr uint32_t IdFlagError = 0x20000000;     // error frame, never transmitted
    static constexpr uint32_t StdIdMask = 0x7FF;
    static constexpr uint32_t ExtIdMask = 0x1FFFFFFF;
    static constexpr uint8_t MaxDataLen = 8;     // bytes of the payload area
    static constexpr uint8_t MaxClassicDlc = 8;  // highest length code of a classic frame
    static constexpr uint8_t MaxDlc = 15;        // highest 4-bit length code

    uint32_t id = 0;  // identifier in bits 0..28 (standard: 0..10) and the IdFlag bits
    uint8_t payload[MaxDataLen] = {};
    uint8_t dlc = 0;   // data length code, 0..15
    bool fdf = false;  // CAN FD format

    // Bytes a length code stands for: 0..8 as is, then 12, 16, 20, 24, 32,
    // 48, and 64 for 15 and any code above it.
    static uint8_t dlcToDataLength(uint8_t dlc);
};

// Abstract event object of an RTOS: `select` may wait on it, interrupt
// handlers signal it. Only the first operation (wait) and the fifth (signal
// from an interrupt handler) are used by the CAN driver.
class BinarySemaphore {
public:
    // Returns when signalled (true) or once timeout_us has passed (false).
    virtual bool wait(uint32_t timeout_us) = 0;
    virtual bool wait_blocking() = 0;
    virtual bool wait_nonblocking() = 0;
    virtual void signal() = 0;
    // Signals from interrupt context.
    virtual void signal_ISR() = 0;

protected:
    ~BinarySemaphore() = default;
};

// A callback bound to an object: fn(obj, args...). Empty when fn is null.
template <typename R, typename... Args>
struct Functor {
    void* obj = nullptr;
    R (*fn)(void*, Args...) = nullptr;
    bool empty() const { return fn == nullptr; }
    R operator()(Args... args) const { return fn(obj, args...); }
};

class CANIface {
public:
    // Flags word of send (a request) and of a received item (what it is).
    static constexpr uint16_t FlagEcho = 1;           // send: queue a copy once transmitted
    static constexpr uint16_t FlagCancelOnError = 2;  // send: cancel when a bus error is logged
    static constexpr uint16_t FlagLocalDelivery = 4;  // send: queue a copy instead of the callback

    enum OperatingMode : uint8_t {
        ActiveMode = 1,       // init starts the controller on the bus
        FilterSetupMode = 3,  // init leaves it configuring; configureFilters starts it
    };

    // One entry of a receive queue, moved as a whole fixed-size record.
    struct CanRxItem {
        uint64_t time_us = 0;  // micros64 of the reception (echo: completion; local: the send)
        uint16_t flags = 0;    // 0 from the bus, FlagEcho or FlagLocalDelivery
        CANFrame frame;
    };

    // An acceptance filter; the FDCAN driver accepts every frame and never
    // reads these.
    struct CanFilterConfig {
        uint32_t id = 0;
        uint32_t mask = 0;
    };

    using FrameCb = Functor<void, unsigned char, const CANFrame&>;

    // Configures the controller for `bitrate` (and `fdbitrate` when not 0)
    // and starts it unless op_mode is FilterSetupMode.
    virtual bool init(uint32_t bitrate, uint32_t fdbitrate, OperatingMode op_mode) = 0;
    virtual bool init(uint32_t bitrate, OperatingMode op_mode) = 0;
    // Readiness of the requested directions; may wait until
    // blocking_deadline_us (absolute micros64) on an event handle.
    virtual bool select(bool& read, bool& write, const CANFrame* pending_tx, uint64_t blocking_deadline_us) = 0;
    virtual bool set_event_handle(BinarySemaphore* handle) = 0;
    // Base body: the frame callback or the local delivery of a frame the
    // driver has accepted for transmission. Returns 1 (true).
    virtual int16_t send(const CANFrame& frame, uint64_t tx_deadline_us, uint16_t flags);
    // Base body: shows a received frame to the frame callback unless it is
    // a local delivery. Returns 1 (true).
    virtual int16_t receive(CANFrame& frame, uint64_t& time_us, uint16_t& flags);
    virtual bool configureFilters(const CanFilterConfig* configs, uint16_t count) = 0;
    virtual uint32_t getNumFilters() const = 0;
    virtual uint32_t getErrorCount() const = 0;
    virtual bool is_busoff() const = 0;
    // Base body: nothing.
    virtual void flush_tx();
    virtual void clear_rx() = 0;
    virtual bool is_initialized() const = 0;
    // Replaces the frame callback; returns true.
    virtual bool register_frame_callback(FrameCb cb);
    virtual int8_t get_iface_num() const = 0;
    virtual bool add_to_rx_queue(const CanRxItem& item) = 0;

protected:
    ~CANIface() = default;
    FrameCb frame_callback;
};

}  // namespace Orvel_HAL
