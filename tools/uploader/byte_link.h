// A byte stream to a board's loader: a serial device, or the modelled
// board's UART line in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace uploader {

class ByteLink {
public:
    virtual ~ByteLink() = default;

    // Sends len bytes; returns once they are handed to the line. False
    // when the line failed (a device error such as EIO from an unplugged
    // adapter); error() then says why.
    virtual bool write(const uint8_t* data, size_t len) = 0;

    // Reads up to n bytes into buf. timeout_ms bounds each wait for the next
    // byte, not the whole read: a slow but steady stream is read in full.
    // Returns the count read; fewer than n means a wait timed out.
    virtual size_t read(uint8_t* buf, size_t n, uint32_t timeout_ms) = 0;

    // Switches the host side of the line to baud bit/s. Returns false when
    // the line cannot run at that rate; the old rate then stays.
    virtual bool set_baud(uint32_t baud) = 0;

    // Drops every byte received and not yet read. Never blocks.
    virtual void discard_input() = 0;

    // The last device error seen by write() or read(), or "" when none.
    virtual std::string error() const { return {}; }
};

}  // namespace uploader
