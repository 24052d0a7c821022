// The Lawicel serial-line CAN protocol (SLCAN), both sides of the line.
//
// Host side: the command strings an SLCAN driver sends, and SlcanDecoder,
// which splits the adapter's answers into OK (CR), refused (BEL), transmit
// acknowledgements (z/Z CR), text replies (V, N, F) and received frames,
// with the adapter's 16-bit millisecond timestamp when it was asked for one.
//
// Adapter side: SlcanAdapter, the state machine of a USB-CAN adapter. It
// owns no device and no clock: bytes from the host go in through
// host_bytes(), frames seen on the bus through bus_frame() with the time to
// stamp them; what the adapter answers and what it puts on the bus leave
// through the callbacks given to it. So the same machine runs on a pseudo-
// terminal in real time or in a test in virtual time.
//
// A full transmit queue. A USB-CAN adapter meets a host that writes faster
// than the bus carries in one of two ways: the Lawicel CANUSB answers a
// frame it has no FIFO room for with BEL and sets the F reply's "transmit
// FIFO full" flag, so the frame is lost unless the host sends it again;
// adapters on a USB CDC endpoint (the common kind today) stop taking the
// host's OUT packets until they have room, the USB controller NAKs them,
// and the host's write() blocks once its driver's buffers are full. The
// model does the second: with a bus_room callback given, a frame command
// that finds no room is not consumed, host_bytes() stops in front of it
// and returns how far it got, and the owner stops reading the host (see
// SlcanPty). BEL stays the answer to malformed and refused commands, and to
// a frame the bus side refuses even so (to_bus false); frames_refused()
// counts every frame command answered BEL, so none is lost unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"

namespace canlink::slcan {

constexpr char kOk = '\r';
constexpr char kRefused = '\a';
// Bit-rate codes of the S command: S0 = 10 kbit/s ... S8 = 1 Mbit/s.
constexpr uint8_t kBitRate1M = 8;
constexpr uint8_t kMaxBitRateCode = 8;
// With timestamps on, each frame carries the adapter's millisecond count,
// which wraps at one minute.
constexpr uint32_t kTimestampWrapMs = 60000;

// Bit rate in bit/s of an S code, 0 for a code outside 0..8.
uint32_t bit_rate_of(uint8_t code);

// ---- host side: commands ----------------------------------------------

// Each returns the whole command line, CR included.
std::string cmd_bit_rate(uint8_t code);  // "S8\r"
std::string cmd_open();                  // "O\r"
std::string cmd_close();                 // "C\r"
std::string cmd_status();                // "F\r"
std::string cmd_version();               // "V\r"
std::string cmd_serial_number();         // "N\r"
std::string cmd_timestamps(bool on);     // "Z1\r" / "Z0\r"

// The transmit command for `frame` (t/T/r/R, upper-case hex, CR included);
// empty when the frame is not valid().
std::string encode_frame(const Frame& frame);

// ---- host side: answers -----------------------------------------------

struct Answer {
    enum class Kind {
        Ok,         // a lone CR
        Refused,    // BEL
        Sent,       // z or Z: a transmit command was taken
        Text,       // any other reply line (V1010, NA123, F00...), in `text`
        Frame,      // a received frame, in `frame`
        Malformed,  // a line that starts as a frame but does not parse, in `text`
    };
    Kind kind = Kind::Ok;
    Frame frame;
    std::optional<uint16_t> timestamp_ms;  // only on frames that carried one
    std::string text;                      // the line without its CR
};

class SlcanDecoder {
public:
    // Takes bytes as they come from the adapter, in pieces of any size, and
    // appends every answer completed by them to `out`.
    void feed(const uint8_t* data, size_t n, std::vector<Answer>& out);

private:
    std::string line_;
};

// Parses one frame line without its CR ("t1232ABCD", either hex case,
// with or without a 4-digit timestamp after the data). False when it is not
// a well-formed frame.
bool decode_frame(const std::string& line, Frame& frame, std::optional<uint16_t>& timestamp_ms);

// ---- adapter side -------------------------------------------------------

struct AdapterConfig {
    // The bus's rate: a channel opened at another rate sees no frames and
    // sends none, as on a real bus where nothing decodes.
    uint8_t bus_bit_rate = kBitRate1M;
    std::string version = "V1010";  // the answer to V: hardware 1.0, firmware 1.0
    std::string serial = "OR01";    // the four characters after N
};

// Lawicel status flags (the F reply).
enum StatusFlag : uint8_t {
    kFlagRxFifoFull = 1u << 0,
    kFlagTxFifoFull = 1u << 1,
    kFlagErrorWarning = 1u << 2,
    kFlagDataOverrun = 1u << 3,
    kFlagErrorPassive = 1u << 5,
    kFlagArbitrationLost = 1u << 6,
    kFlagBusError = 1u << 7,
};

class SlcanAdapter {
public:
    // to_bus: a frame the host sent while the channel is open; returns false
    // when the bus side cannot take it (then the host is answered BEL).
    using ToBus = std::function<bool(const Frame&)>;
    // to_host: bytes for the host, answers and received frames.
    using ToHost = std::function<void(const std::string&)>;

    // bus_room: whether the bus side has room for a frame now; unset, it
    // always has, and a full bus side is met by to_bus refusing.
    using BusRoom = std::function<bool()>;

    SlcanAdapter(AdapterConfig config, ToBus to_bus, ToHost to_host);
    void set_bus_room(BusRoom bus_room) { bus_room_ = std::move(bus_room); }

    // Bytes from the host. Commands end with CR (LF is ignored, so CRLF
    // works too); each complete command is answered through to_host at once.
    // Returns how many bytes were taken: fewer than `n` only when a frame
    // waits for room on the bus side (the rest, from that frame's CR on, is
    // the caller's to hand in again once there is room).
    size_t host_bytes(const uint8_t* data, size_t n);

    // Frame commands answered BEL (malformed, channel closed or listen-only,
    // refused by the bus side) and frames put on the bus (to_bus true).
    uint64_t frames_refused() const { return frames_refused_; }
    uint64_t frames_taken() const { return frames_taken_; }

    // A frame seen on the bus at time_ms (any millisecond count; only its
    // remainder modulo one minute is sent). Reaches the host only while the
    // channel is open at the bus's rate; timestamped only after Z1. Returns
    // whether it was passed on.
    bool bus_frame(const Frame& frame, uint64_t time_ms);

    // Raises status flags (for instance data overrun when the link to the
    // host dropped a frame); F reports them and clears them.
    void raise_flags(uint8_t flags) { flags_ = uint8_t(flags_ | flags); }

    bool is_open() const { return open_; }
    bool listen_only() const { return listen_only_; }
    bool timestamps() const { return timestamps_; }
    uint8_t bit_rate_code() const { return bit_rate_; }
    bool rate_matches_bus() const { return bit_rate_ == config_.bus_bit_rate; }

private:
    void command(const std::string& line);
    void frame_command(const std::string& line);
    void refuse_frame() {
        ++frames_refused_;
        refuse();
    }
    // A well-formed frame command the open channel would put on the bus.
    bool waits_for_room(const std::string& line) const;
    void answer(const std::string& text) { to_host_(text + kOk); }
    void refuse() { to_host_(std::string(1, kRefused)); }

    AdapterConfig config_;
    ToBus to_bus_;
    ToHost to_host_;
    BusRoom bus_room_;
    std::string line_;
    bool overlong_ = false;
    bool open_ = false;
    bool listen_only_ = false;
    bool timestamps_ = false;
    uint8_t bit_rate_;
    uint8_t flags_ = 0;
    uint64_t frames_refused_ = 0;
    uint64_t frames_taken_ = 0;
};

}  // namespace canlink::slcan
