// The loader's contract with the application, as the tests state it on
// their own: the boot magics, and the hand-off record's bytes. Written from
// the contract itself, not from the loader's or the kit's headers, so that a
// test comparing either with it proves something.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace loader_contract {

// RTC backup register 0 at the next reset.
constexpr uint32_t kBootMagicRegister = 0;
constexpr uint32_t kStayResident = 0xb0070001;
constexpr uint32_t kStartAtOnce = 0xb0070002;
constexpr uint32_t kCanNodeBase = 0xb0080000;  // + the node ID in the low byte
constexpr uint32_t kBootAfterWatchdog = 0xb0093a26;

// The hand-off record at the start of SRAM.
constexpr uint32_t kHandoffAddress = 0x20000000;
constexpr uint32_t kHandoffBytes = 224;
constexpr uint32_t kHandoffMagic = 0xc544ad9a;
constexpr uint32_t kHandoffServerAt = 20;
constexpr uint32_t kHandoffOwnIdAt = 21;
constexpr uint32_t kHandoffPathAt = 22;
constexpr uint32_t kHandoffPathBytes = 201;  // 200 characters and the NUL

using HandoffBytes = std::array<uint8_t, kHandoffBytes>;

// A record naming file server `server`, node ID `own_node_id` (0: allocate)
// and `path`, zero elsewhere. A path longer than the field fills all of it
// (no NUL), as a careless application would leave it.
inline HandoffBytes handoff_record(uint8_t server, uint8_t own_node_id, const std::string& path) {
    HandoffBytes record{};
    for (uint32_t i = 0; i < 4; ++i) record[i] = uint8_t(kHandoffMagic >> (8 * i));
    record[kHandoffServerAt] = server;
    record[kHandoffOwnIdAt] = own_node_id;
    std::memcpy(record.data() + kHandoffPathAt, path.data(), std::min<size_t>(path.size(), kHandoffPathBytes));
    return record;
}

// Writes that record to `sram`, the host view of the 224 bytes at
// kHandoffAddress.
inline void write_handoff_record(uint8_t* sram, uint8_t server, uint8_t own_node_id, const std::string& path) {
    const HandoffBytes record = handoff_record(server, own_node_id, path);
    std::memcpy(sram, record.data(), record.size());
}

}  // namespace loader_contract
