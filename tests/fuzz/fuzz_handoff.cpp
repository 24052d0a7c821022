// can_check_update on arbitrary hand-off records: with the magic in place
// it clears the whole record and nothing else of SRAM, and starts a
// download exactly when the record names a server the node can reach
// (1..127, not the node ID the record gives it); without the magic SRAM
// stays as it was and nothing starts.
//
// Input: byte 0 bit 0 set puts the magic in place; the rest fills the
// 224-byte record (the magic word included, when bit 0 is clear).
#include <cstring>
#include <vector>

#include "board/stm32_util.h"
#include "bootloader/can.h"
#include "bootloader/can_internal.h"
#include "fuzz_check.h"
#include "fuzz_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const bool with_magic = in.u8() & 1;
    HandoffRecord rec{};
    size_t n = 0;
    const uint8_t* p = in.take(sizeof rec, &n);
    if (n != 0) std::memcpy(&rec, p, n);
    if (with_magic) rec.magic = kHandoffMagic;

    static std::unique_ptr<fuzz::Runner> board = fuzz::host_runner();
    sim::Memory& sram = board->board().sram;
    std::memset(sram.data(), 0x5C, sram.size());
    board->put(kHandoffRecordAddress, reinterpret_cast<const uint8_t*>(&rec), sizeof rec);
    const std::vector<uint8_t> before(sram.data(), sram.data() + sram.size());

    sim::machine().fresh_firmware_statics();
    bool taken = false, active = false;
    sim::machine().run([&] {
        taken = can_check_update();
        active = fw_update_active();
    });
    const bool magic = rec.magic == kHandoffMagic;
    const uint8_t server = rec.file_server_node_id;
    const bool reachable = server >= 1 && server <= 127 && server != rec.own_node_id;
    FUZZ_CHECK(taken == (magic && reachable), "record %s (magic %s, server %u, own ID %u)", taken ? "taken" : "refused",
               magic ? "there" : "absent", unsigned(server), unsigned(rec.own_node_id));
    FUZZ_CHECK(active == taken, "download %s after the record was %s", active ? "active" : "idle",
               taken ? "taken" : "refused");
    const uint8_t* now = sram.data();
    for (size_t i = 0; i < sizeof rec; ++i) {
        FUZZ_CHECK(now[i] == (magic ? 0 : before[i]), "record byte %zu is 0x%02x", i, unsigned(now[i]));
    }
    FUZZ_CHECK(std::memcmp(now + sizeof rec, before.data() + sizeof rec, before.size() - sizeof rec) == 0,
               "SRAM beyond the record changed");
    return 0;
}
