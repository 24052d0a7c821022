// canard alone. Frames of any content, in any order and at any times, into
// the reception of one instance; transfers of any size out of another,
// whose frames are fed to the first: what arrives is what was sent. Every
// received payload is read to its last byte. At the end every block of
// both pools is back once the queue is drained and stale reception state
// cleaned up.
//
// Input: byte 0 the receiver's node ID, then records: an opcode byte
// (modulo 4) and its arguments:
//   0 frame   u32 id word, u8 length, 8 data bytes, u8 time step (ms)
//   1 message u16 type, u8 priority, u8 n, n payload bytes
//   2 request u8 service, u8 priority, u8 n, n payload bytes (to the receiver)
//   3 advance u8 time step (100 ms units)
#include <cstring>
#include <vector>

#include "canard/canard.h"
#include "fuzz_check.h"

namespace {

constexpr uint8_t kSenderId = 21;
constexpr uint64_t kUsPerMs = 1000;
constexpr size_t kPoolBytes = 2048;

struct Sent {
    uint16_t data_type_id;
    uint8_t transfer_id;
    std::vector<uint8_t> payload;
};

struct Receiver {
    CanardInstance ins{};
    alignas(8) uint8_t pool[kPoolBytes] = {};
    const Sent* expected = nullptr;
    bool got_expected = false;
};

// Any type is welcome; its signature is a function of its ID.
uint64_t signature_of(uint16_t type, CanardTransferType kind) { return 0x9E3779B97F4A7C15ull * (type + 1u) + kind; }

bool accept(const CanardInstance*, uint64_t* signature, uint16_t type, CanardTransferType kind, uint8_t) {
    *signature = signature_of(type, kind);
    return true;
}

void received(CanardInstance* ins, CanardRxTransfer* t) {
    auto* rx = static_cast<Receiver*>(ins->user_reference);
    std::vector<uint8_t> payload(t->payload_len);
    for (uint32_t i = 0; i < t->payload_len; ++i) {
        FUZZ_CHECK(canardDecodeScalar(t, i * 8, 8, false, &payload[i]) == 8, "byte %u of %u unreadable", unsigned(i),
                   unsigned(t->payload_len));
    }
    uint8_t past = 0;
    FUZZ_CHECK(canardDecodeScalar(t, uint32_t(t->payload_len) * 8, 8, false, &past) < 0,
               "a byte past the payload read");
    const Sent* e = rx->expected;
    if (e != nullptr && t->source_node_id == kSenderId && t->data_type_id == e->data_type_id &&
        t->transfer_id == e->transfer_id) {
        FUZZ_CHECK(payload == e->payload, "a transfer of %zu bytes arrived changed", e->payload.size());
        rx->got_expected = true;
    }
}

void never(CanardInstance*, CanardRxTransfer*) {}
bool refuse(const CanardInstance*, uint64_t*, uint16_t, CanardTransferType, uint8_t) { return false; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    static Receiver rx;
    rx = Receiver{};
    canardInit(&rx.ins, rx.pool, sizeof rx.pool, received, accept, &rx);
    canardSetLocalNodeID(&rx.ins, in.u8());
    static CanardInstance tx;
    alignas(8) static uint8_t tx_pool[kPoolBytes];
    canardInit(&tx, tx_pool, sizeof tx_pool, never, refuse, nullptr);
    canardSetLocalNodeID(&tx, kSenderId);

    uint64_t now_us = 0;
    uint8_t tid = 0;
    while (!in.empty()) {
        const uint8_t op = uint8_t(in.u8() % 4);
        switch (op) {
            case 0: {
                CanardCANFrame f{};
                f.id = in.u32();
                f.data_len = in.u8();
                for (uint8_t& b : f.data) b = in.u8();
                now_us += in.u8() * kUsPerMs;
                canardHandleRxFrame(&rx.ins, &f, now_us);
                break;
            }
            case 1:
            case 2: {
                const bool message = op == 1;  // else a request to the receiver
                Sent s;
                s.data_type_id = message ? in.u16() : in.u8();
                const uint8_t priority = in.u8();
                size_t n = 0;
                const uint8_t* p = in.take(size_t(in.u8()) * 2, &n);
                s.payload.assign(p, p + n);
                s.transfer_id = tid;
                const auto kind = message ? CanardTransferTypeBroadcast : CanardTransferTypeRequest;
                now_us += CANARD_TRANSFER_TIMEOUT_USEC + kUsPerMs;
                canardCleanupStaleTransfers(&rx.ins, now_us);
                const int16_t r =
                    message ? canardBroadcast(&tx, signature_of(s.data_type_id, kind), s.data_type_id, &tid, priority,
                                              s.payload.data(), uint16_t(n))
                            : canardRequestOrRespond(&tx, canardGetLocalNodeID(&rx.ins),
                                                     signature_of(s.data_type_id, kind), uint8_t(s.data_type_id), &tid,
                                                     priority, CanardRequest, s.payload.data(), uint16_t(n));
                rx.expected = r > 0 ? &s : nullptr;
                rx.got_expected = false;
                for (const CanardCANFrame* f = canardPeekTxQueue(&tx); f != nullptr; f = canardPeekTxQueue(&tx)) {
                    FUZZ_CHECK(f->data_len <= CANARD_CAN_FRAME_MAX_DATA_LEN, "a frame of %u bytes",
                               unsigned(f->data_len));
                    canardHandleRxFrame(&rx.ins, f, now_us);
                    canardPopTxQueue(&tx);
                }
                // Sent well after any frame before it (whatever state those
                // left is stale and cleaned up), so it must arrive whole.
                if (r > 0) FUZZ_CHECK(rx.got_expected, "a %zu-byte transfer was lost", n);
                rx.expected = nullptr;
                break;
            }
            default:
                now_us += uint64_t(in.u8()) * 100 * kUsPerMs;
                break;
        }
    }
    FUZZ_CHECK(tx.pool_used == 0, "%u sender blocks in use with the queue drained", unsigned(tx.pool_used));
    canardCleanupStaleTransfers(&rx.ins, now_us + 2 * CANARD_TRANSFER_TIMEOUT_USEC + 1);
    FUZZ_CHECK(rx.ins.pool_used == 0, "%u receiver blocks still in use after the clean-up", unsigned(rx.ins.pool_used));
    return 0;
}
