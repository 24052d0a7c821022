// The serial line between USART1 and whatever sits at the other end (a test,
// an uploader tool, a bridge to a real terminal).
//
// A line is modelled as its waveform: each transmitter puts frames (start
// bit, data bits LSB first, stop bits) on its own wire, each with the start
// time and bit time of that transmitter. A receiver samples the wire at its
// own bit rate: it waits for a falling edge, then reads the middle of each of
// its bit periods. Equal rates give back the bytes sent; a mismatch gives
// what a real receiver would read from the same waveform (other values,
// framing errors, extra or missing bytes), deterministically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "model_context.h"
#include "peripheral.h"

namespace sim {

// Bit time in picoseconds for a rate in bit/s (0 for a rate of 0).
uint64_t bit_time_ps(uint64_t baud);

// One frame as it is driven onto a wire.
struct UartFrame {
    Time start;                        // falling edge of the start bit (ns)
    uint64_t bit_ps;                   // length of one bit
    uint16_t value;                    // data bits, LSB first
    uint8_t data_bits;                 // 7, 8 or 9
    uint8_t stop_bits;                 // 1 or 2
    Time cut = kNever;                 // the transmitter was stopped here: high from then on
    Time end() const;                  // end of the last stop bit (ns)
    Time bit_start(unsigned i) const;  // start of bit i (0 = start bit)
};

// One direction of the line: the frames its transmitter has driven, in time
// order and never overlapping. Idle level is high.
class UartWire {
public:
    void put(const UartFrame& f);
    // Line level at time t (true = high, mark).
    bool level(Time t) const;
    // The first high-to-low transition at or after t, or kNever.
    Time next_falling_edge(Time t) const;
    // The transmitter stops at t: frames not started yet vanish and the one
    // on the line is cut short (the line returns to idle).
    void cut(Time t);
    // Forgets frames that ended before t (receivers are past them).
    void prune(Time t);
    // End of the last frame put (the transmitter is busy until then).
    Time busy_until() const;
    // Changes on every put, so receivers can cache their next event.
    uint64_t version() const { return version_; }
    void clear();

private:
    std::deque<UartFrame> frames_;
    uint64_t version_ = 0;
};

// Both directions of a serial line, named from the board's side.
struct UartLine {
    UartWire to_board;    // driven by the far end, sampled by the board's USART
    UartWire from_board;  // driven by the board's USART, sampled by the far end
};

// A receiver's sampling of a wire. Feed it the receiver's format; ask
// next_event() when the next byte completes (the middle of its last stop
// bit), then take() it at that time.
class UartSampler {
public:
    struct Byte {
        Time t;      // completion time (middle of the stop bit)
        Time start;  // the falling edge it was timed from
        uint16_t value;
        bool framing_error;  // the stop bit sampled low
    };
    void set_format(uint64_t bit_ps, uint8_t data_bits);
    // Starts hunting for a start bit at t (receiver enabled, or re-timed).
    void restart(Time t);
    // Stops receiving until restart().
    void disable() { enabled_ = false; }
    bool enabled() const { return enabled_; }
    // Completion time of the next byte on `wire`, or kNever.
    Time next_event(const UartWire& wire) const;
    // Decodes the byte that completes at or before `now`; false if none.
    bool take(const UartWire& wire, Time now, Byte* out);
    // True while a frame is being received at time t (start bit seen,
    // stop bit not yet sampled).
    bool busy(const UartWire& wire, Time t) const;
    Time hunt_from() const { return hunt_from_; }

private:
    Time sample_time(Time edge, unsigned bit) const;
    Time find_start(const UartWire& wire) const;  // next edge whose start bit samples low
    bool enabled_ = false;
    uint64_t bit_ps_ = 0;
    uint8_t data_bits_ = 8;
    Time hunt_from_ = 0;
    mutable uint64_t cached_version_ = ~0ull;
    mutable Time cached_hunt_ = kNever;
    mutable Time cached_edge_ = kNever;
};

// The host end of USART1's line: a test or tool sends bytes to the board
// and reads what the board sent, at the peer's own rate (8-N-1).
//
// Bytes given to send() are queued and leave back to back at the peer's rate
// from the current virtual time. Received bytes are kept with their times
// until taken. The state lasts across board resets (the host stays
// connected); the host runner clears it at Machine::power_on_fresh().
class UartPeer : public EventSource {
public:
    // A peer on `line`, reading the time from `ctx` (the board's).
    UartPeer(ModelContext& ctx, UartLine& line);

    struct RxByte {
        Time t;  // completion of its stop bit
        uint8_t value;
        bool framing_error;
    };

    // Rate of both directions of the peer, bit/s (default 57600). Bytes
    // already queued keep the rate they were queued with.
    void set_baud(uint32_t baud);
    uint32_t baud() const { return baud_; }

    void send(const uint8_t* data, size_t n);
    void send(std::initializer_list<uint8_t> bytes);
    void send(const std::vector<uint8_t>& bytes);
    // Time when the last queued byte has left (now or earlier when idle).
    Time tx_done_time() const;

    // Bytes received and not taken yet.
    size_t available() const { return rx_.size(); }
    // All bytes not taken yet, with their times (nothing is removed).
    const std::deque<RxByte>& pending() const { return rx_; }
    // Removes and returns up to `max` bytes (values only).
    std::vector<uint8_t> take(size_t max = SIZE_MAX);
    // Removes one byte into *out; false when none is waiting.
    bool take_byte(RxByte* out);
    // Every byte received since the last clear, taken or not.
    const std::vector<RxByte>& history() const { return history_; }

    // Fault knobs for what the peer sends: the next `count` bytes given to
    // send() vanish, or are XORed with `mask`, before reaching the line.
    void drop_next(size_t count) { drop_ = count; }
    void corrupt_next(size_t count, uint8_t mask) {
        corrupt_ = count;
        corrupt_mask_ = mask;
    }

    // Empties both directions and restores the defaults.
    void clear();

    // The wire the peer drives, which USART1 samples.
    UartWire& to_board() { return line_.to_board; }
    // The wire USART1 drives, which the peer samples.
    UartWire& from_board() { return line_.from_board; }

    Time next_event() const override;
    void on_time(Time now) override;

private:
    ModelContext& ctx_;
    UartLine& line_;
    uint32_t baud_ = 57600;
    UartSampler rx_sampler_;
    std::deque<RxByte> rx_;
    std::vector<RxByte> history_;
    size_t drop_ = 0, corrupt_ = 0;
    uint8_t corrupt_mask_ = 0;
};

// The peer on the host board's USART1 line (sim::machine()).
UartPeer& uart_peer();

}  // namespace sim
