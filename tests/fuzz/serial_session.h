// The serial fuzz session: a byte stream from the host into the resident
// loader over the modelled USART1 line, with the gaps between bytes and the
// host's speed changes part of the input.
//
// Input format (every input decodes; bytes past the end read as zero):
//   byte 0      the board before the boot (SerialSetup bits)
//   then        bytes sent back to back, except that kEscape starts a
//               two-byte control:
//     kEscape k (k < kBaudCode)  wait k ms after the last byte has left
//     kEscape kBaudCode+i        the host now sends and listens at kBauds[i]
//     kEscape kLongWait          wait 1 s
//     kEscape kEscape            a literal kEscape byte
// The boot runs until 0.5 s after the last byte has left (at most 40 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_runner.h"

namespace fuzz::serial {

enum SerialSetup : uint8_t {
    kAreaMask = 0x03,       // the application area before the boot:
    kAreaBlank = 0,         //   erased
    kAreaValid = 1,         //   a valid image
    kAreaRefusedStart = 2,  //   an image the check passes but the start refuses
    kAreaZeroes = 3,        //   an old image's remains (all zero)
    kMagicShift = 2,        // backup register 0: none, stay resident,
    kMagicMask = 0x0C,      //   start at once, boot after watchdog
    kWatchdogReset = 0x10,  // the boot follows a watchdog reset
};

constexpr uint8_t kEscape = 0xFE;
constexpr uint8_t kBaudCode = 0xF0;
constexpr uint8_t kLongWait = 0xFD;
constexpr uint32_t kBauds[] = {57600, 115200, 9600, 921600, 230400, 19200, 38400, 460800, 56000, 1000000};
constexpr size_t kBaudCount = sizeof kBauds / sizeof kBauds[0];

// Runs one input on a fresh board of `r` and checks the oracles
// (board_oracles.h); aborts on a finding.
void run(Runner& r, const uint8_t* data, size_t size);

// Builds inputs (for seeds): setup, then bytes and controls.
class Script {
public:
    explicit Script(uint8_t setup) { bytes_.push_back(setup); }
    Script& send(const std::vector<uint8_t>& b);
    Script& wait_ms(uint32_t ms);
    Script& baud(uint32_t rate);
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace fuzz::serial
