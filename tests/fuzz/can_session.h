// The CAN fuzz session: frame streams into the loader's node on the
// modelled bus from one scripted peer (node kPeerId), which is also the
// file server of any download, answering as the input tells it.
//
// Input format (every input decodes; bytes past the end read as zero):
//   byte 0   CanSetup bits; byte 1 the node ID to preset or to allocate;
//            byte 2 the hand-off record's server node ID, then 8 bytes
//            of its path (setup kFromHandoff only)
//   then records, each an opcode byte (modulo kOps) and its arguments:
//     kWait      u8 n         the script waits 4n ms
//     kRawFrame  u32 id u8 dlc 8 data   any frame: id bit 31 extended,
//                             bit 30 remote, bit 29 FD format
//     kTransfer  u8 kind u16 type u8 dest u8 tid u8 prio u8 n, n bytes:
//                             a valid transfer of any payload
//     kServe     u8 flags u8 length u8 delay: how the server answers the
//                             next file.Read request (ServeFlags)
//     kBegin     u8 source u8 path length: a BeginFirmwareUpdate request
//     kService   u8 which     GetNodeInfo (even) or RestartNode (odd)
// The boot runs until 1.2 s after the last record (at most 30 s).
//
// Oracles, beyond those of board_oracles.h: once the node has a node ID it
// broadcasts NodeStatus at least once a second, except while it downloads
// (mode 3) or works the flash; and it never stays in mode 3 without
// sending file.Read requests to a node it could hear from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_runner.h"

namespace fuzz::can {

constexpr uint8_t kPeerId = 10;

enum CanSetup : uint8_t {
    kIdMask = 0x03,
    kPreset = 0,         // backup register: CAN node mode with byte 1 preset
    kFromHandoff = 1,    // a hand-off record: own node ID byte 1, server byte 2
    kAllocated = 2,      // stay resident, anonymous; the peer allocates byte 1
    kAnonymous = 3,      // stay resident, anonymous, nobody allocates
    kValidImage = 0x04,  // a valid image in the area before the boot
    kWatchdog = 0x08,    // the boot follows a watchdog reset
    kBadFile = 0x10,     // the server's file fails the image check
};

enum Op : uint8_t { kWait, kRawFrame, kTransfer, kServe, kBegin, kService, kOps };

enum ServeFlags : uint8_t {
    kServeError = 0x01,      // error field = length byte (as a signed 16-bit value, never 0)
    kServeDrop = 0x02,       // no answer
    kServeTwice = 0x04,      // the answer twice
    kServeNextBlock = 0x08,  // data of the block after the one asked
    kServeLength = 0x10,     // data length = length byte (repeating the file)
    kServeOverlong = 0x20,   // data length = 256 + length byte
    kServeOtherTid = 0x40,   // the response carries another transfer ID
};

void run(Runner& r, const uint8_t* data, size_t size);

// Builds inputs (for seeds).
class Script {
public:
    Script(uint8_t setup, uint8_t node_id, uint8_t server = 0, const char* path = "fw/a.bin");
    Script& wait_ms(uint32_t ms);
    Script& raw(uint32_t id, uint8_t dlc, const std::vector<uint8_t>& data);
    Script& transfer(uint8_t kind, uint16_t type, uint8_t dest, uint8_t tid, uint8_t prio,
                     const std::vector<uint8_t>& payload);
    Script& serve(uint8_t flags, uint8_t length = 0, uint8_t delay = 1);
    Script& begin(uint8_t source, uint8_t path_length);
    Script& service(uint8_t which);
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace fuzz::can
