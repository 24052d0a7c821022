// The host side of the loader's serial protocol over any ByteLink: sync,
// identify, erase, program, CRC check, speed change, boot.
//
// Every operation returns a Status; a failed one names its step ("sync",
// "identify", "erase", "program", "verify", "set speed", "boot") and says
// what went wrong. Operations never throw and never retry on their own,
// except sync, which is made for a board that may just be coming out of
// reset. The client keeps no state beyond the link and its time-outs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "byte_link.h"
#include "protocol.h"

namespace uploader {

struct Status {
    std::string step;    // empty on success
    std::string detail;  // what went wrong
    bool ok() const { return step.empty(); }
    std::string message() const { return step + ": " + detail; }
    static Status success() { return {}; }
    static Status failure(const char* step, std::string detail) { return {step, std::move(detail)}; }
};

// Waits for replies, in ms. Each bounds one wait for the next byte.
struct Timeouts {
    uint32_t sync_reply = 100;  // one sync attempt
    uint32_t reply = 1000;      // ordinary commands and program blocks
    uint32_t erase = 30000;     // erasing and blank-checking the whole area
    uint32_t crc = 10000;       // the board's CRC over the whole area
    uint32_t settle = 20;       // quiet time that ends a drain of the line
};

struct DeviceInfo {
    uint32_t protocol_revision = 0;
    uint32_t board_type = 0;
    uint32_t area_size = 0;  // bytes of the application area
};

class Client {
public:
    explicit Client(ByteLink& link, Timeouts timeouts = {}) : link_(link), t_(timeouts) {}

    // Sends CmdSync up to `attempts` times until the board answers Done and
    // the line then stays quiet (so no late reply of an earlier attempt is
    // left queued). Input received before each attempt is dropped.
    Status sync(unsigned attempts);

    // Asks sub-codes 1, 2 and 4 (which, after a sync, open the board's gate
    // for erase, program and set speed). Fails on a protocol revision other
    // than kProtocolRevision or an area size of 0.
    Status identify(DeviceInfo& info);

    // Erases and blank-checks the whole application area.
    Status erase();

    // Programs image[0, len) from area offset 0 on, in blocks of
    // kMaxProgramBlock bytes; the last block is padded with 0xFF to a whole
    // word. `progress` (if set) gets the bytes sent so far after each block.
    // Needs a preceding erase. Stops at the first block not answered Done.
    using Progress = std::function<void(size_t done, size_t total)>;
    Status program(const uint8_t* image, size_t len, const Progress& progress = {});

    // Reads the board's CRC of its whole application area.
    Status read_crc(uint32_t& crc);

    // Compares the board's area CRC with the one computed here for `image`
    // padded with 0xFF to area_size.
    Status verify(const uint8_t* image, size_t len, uint32_t area_size);

    // Moves board and host to `baud`: the board answers at the old rate,
    // then the host switches and syncs again at the new one.
    Status set_speed(uint32_t baud);

    // Writes the held-back first words and leaves the loader, which then
    // starts the image if it is valid.
    Status boot();

private:
    Status send_command(const char* step, const uint8_t* bytes, size_t len, uint32_t timeout_ms);
    Status read_data(const char* step, uint8_t* out, size_t n, uint32_t timeout_ms);
    Status read_status(const char* step, uint32_t timeout_ms);
    Status get_info(InfoCode code, uint32_t& value);
    bool sync_once();
    void drain();

    ByteLink& link_;
    Timeouts t_;
};

}  // namespace uploader
