// canard: frames, transfers, reassembly and the block pool. See canard.h.
#include "canard/canard.h"

#include <cstring>
#include <new>

namespace {

// --- CAN identifier layout (29 bits) ---------------------------------------
constexpr uint32_t kPriorityShift = 24;
// Five bits, so priorities run 0 to 31.
constexpr uint32_t kPriorityMask = 0x1F;
constexpr uint32_t kServiceNotMessage = 1u << 7;
constexpr uint32_t kRequestNotResponse = 1u << 15;
constexpr uint32_t kNodeIdMask = 0x7F;
constexpr uint32_t kMessageTypeShift = 8;
constexpr uint32_t kMessageTypeMask = 0xFFFF;
constexpr uint32_t kServiceTypeShift = 16;
constexpr uint32_t kServiceTypeMask = 0xFF;
constexpr uint32_t kDestinationShift = 8;
constexpr uint32_t kAnonymousTypeMask = 0x3;  // only these bits of the type travel
// In an anonymous identifier the 14-bit discriminator fills bits 10 to 23, directly above the two
// type bits at 8 and 9.
constexpr uint32_t kDiscriminatorShift = 10;
constexpr uint16_t kDiscriminatorMask = 0x3FFF;
constexpr uint16_t kMaxServiceTypeId = 255;

// --- Tail byte ---------------------------------------------------------------
constexpr uint8_t kTailStart = CANARD_TAIL_START_OF_TRANSFER;
constexpr uint8_t kTailEnd = CANARD_TAIL_END_OF_TRANSFER;
constexpr uint8_t kTailToggle = 0x20;
// The last byte of every frame is the tail byte, which leaves 7 bytes for data.
constexpr uint8_t kMaxPayloadPerFrame = CANARD_CAN_FRAME_MAX_DATA_LEN - 1;
// The CRC travels once, in front of the payload, so the first frame of a multi-frame transfer
// holds only 5 payload bytes.
constexpr uint8_t kCrcSize = 2;

// --- CRC-16-CCITT-FALSE --------------------------------------------------------
constexpr uint16_t kCrcInitial = 0xFFFF;
constexpr uint16_t kCrcPolynomial = 0x1021;

// Processes one byte, most significant bit first. Bits shifted above bit 15 are never tested again
// and the final cast drops them: crc 0 with byte 1 reaches 0x8000 after seven shifts, the eighth
// gives 0x11021, and 0x1021 is returned.
uint16_t crc_add(uint16_t crc, uint8_t byte) {
    uint32_t c = crc ^ (uint32_t(byte) << 8);
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000u) ? (c << 1) ^ kCrcPolynomial : c << 1;
    return uint16_t(c);
}

// Continues from the given crc, so calls can be chained over separate pieces of data; zero length
// returns crc unchanged.
uint16_t crc_add(uint16_t crc, const uint8_t* bytes, size_t len) {
    for (size_t i = 0; i < len; ++i) crc = crc_add(crc, bytes[i]);
    return crc;
}

// The transfer CRC starts from the data type signature, least significant
// byte first, so that a payload read with the wrong type's layout fails.
uint16_t crc_seed(uint64_t signature) {
    uint16_t crc = kCrcInitial;
    for (int i = 0; i < 8; ++i) crc = crc_add(crc, uint8_t(signature >> (8 * i)));
    return crc;
}

// --- The pool ------------------------------------------------------------------
struct TxItem {
    uint16_t next;
    CanardCANFrame frame;
};

// Reception state of one (data type, transfer type, source, destination).
struct RxState {
    uint64_t timestamp_usec;  // first frame of the current transfer
    uint32_t key;
    uint32_t last_frame_usec;  // low 32 bits of the latest frame's time
    uint16_t next;
    // Head and tail are both CANARD_NO_BLOCK while nothing is buffered; append_payload uses this
    // to tell a first block from a later one.
    uint16_t buffer_head;
    uint16_t buffer_tail;
    // Counts buffered payload bytes without the transfer CRC; its remainder by the block size is
    // also the write position in the tail block.
    uint16_t payload_len;
    uint16_t crc_expected;
    uint16_t crc_running;
    // After a completed transfer this is one ahead of the ID last received, which is how a repeat
    // is recognised.
    uint8_t transfer_id;  // expected next
    uint8_t toggle;       // expected next
    bool in_progress;     // a start frame was taken and no end yet
};

// A link of the reassembly chain. The 2-byte index plus 30 data bytes fill a block exactly.
struct PayloadBlock {
    uint16_t next;
    uint8_t data[CANARD_PAYLOAD_BYTES_PER_BLOCK];
};

// A block has one role at a time, and the members share its storage. Putting it on the free list
// overwrites its first bytes with next_free, so whatever is still needed must be read before
// pool_give.
union Block {
    uint16_t next_free;
    TxItem tx;
    RxState rx;
    PayloadBlock payload;
};
// canardInit divides the arena by CANARD_BLOCK_SIZE while block_at steps by sizeof(Block); if the
// two differed, indexes would run past the arena or waste it.
static_assert(sizeof(Block) == CANARD_BLOCK_SIZE, "one pool block per record");
constexpr size_t kPoolAlignment = alignof(Block);
// With 65534 blocks the highest index is 65533, so no real index can equal the CANARD_NO_BLOCK end
// marker.
constexpr uint16_t kMaxBlocks = CANARD_NO_BLOCK - 1;

// Does no range check: the index must be a real one, never CANARD_NO_BLOCK.
Block* block_at(uint8_t* base, uint16_t index) { return reinterpret_cast<Block*>(base) + index; }
const Block* block_at(const uint8_t* base, uint16_t index) { return reinterpret_cast<const Block*>(base) + index; }
Block* block_at(CanardInstance* ins, uint16_t index) { return block_at(ins->pool_base, index); }

uint16_t pool_free_blocks(const CanardInstance* ins) { return uint16_t(ins->pool_capacity - ins->pool_used); }

// Pops the head of the free list, or returns CANARD_NO_BLOCK when the pool is exhausted. The block
// still holds old bytes, so callers construct their record in it before use.
uint16_t pool_take(CanardInstance* ins) {
    const uint16_t index = ins->free_list;
    if (index == CANARD_NO_BLOCK) return CANARD_NO_BLOCK;
    ins->free_list = block_at(ins, index)->next_free;
    ++ins->pool_used;
    if (ins->pool_used > ins->pool_peak) ins->pool_peak = ins->pool_used;
    return index;
}

// The caller must already have unlinked the block from its queue or chain. The freed block becomes
// the next one pool_take hands out.
void pool_give(CanardInstance* ins, uint16_t index) {
    block_at(ins, index)->next_free = ins->free_list;
    ins->free_list = index;
    --ins->pool_used;
}

// Frees a payload chain; CANARD_NO_BLOCK as head is an empty chain and does nothing.
void release_chain(CanardInstance* ins, uint16_t head) {
    while (head != CANARD_NO_BLOCK) {
        // The link must be read first, since pool_give writes next_free over the same bytes.
        const uint16_t next = block_at(ins, head)->payload.next;
        pool_give(ins, head);
        head = next;
    }
}

// --- Transmission --------------------------------------------------------------
uint32_t masked(uint32_t id) { return id & CANARD_CAN_EXT_ID_MASK; }

bool is_request(uint32_t can_id) { return (can_id & kServiceNotMessage) && (can_id & kRequestNotResponse); }

// The block after which a new transfer's frames go. Requests queue behind
// everything; messages and responses queue behind each other but ahead of
// every request frame, so a run of long requests delays neither. Frames of
// one identifier thus keep their order, and no transfer is split by another
// of its identifier.
uint16_t tx_insertion_point(CanardInstance* ins, uint32_t can_id) {
    const bool request = is_request(can_id);
    uint16_t prev = CANARD_NO_BLOCK;
    for (uint16_t cur = ins->tx_queue; cur != CANARD_NO_BLOCK; cur = block_at(ins, cur)->tx.next) {
        if (!request && is_request(block_at(ins, cur)->tx.frame.id)) break;
        prev = cur;
    }
    return prev;
}

// Frames the transmit queue may hold with a transfer of this kind added.
uint16_t tx_limit(const CanardInstance* ins, uint32_t can_id) {
    uint16_t limit = uint16_t(ins->pool_capacity - ins->rx_share);
    if (is_request(can_id)) limit = limit > ins->request_headroom ? uint16_t(limit - ins->request_headroom) : 0;
    return limit;
}

uint16_t frames_needed(uint16_t payload_len) {
    if (payload_len <= kMaxPayloadPerFrame) return 1;
    // Rounds up over payload plus CRC: 8 bytes need (8 + 2 + 6) / 7 = 2 frames, 12 still fit in 2,
    // and 13 need 3. The sum is computed as int, so 65535 bytes do not wrap.
    return uint16_t((payload_len + kCrcSize + kMaxPayloadPerFrame - 1) / kMaxPayloadPerFrame);
}

uint8_t single_frame_tail(uint8_t transfer_id) { return uint8_t(kTailStart | kTailEnd | transfer_id); }

// Queues a whole transfer, or nothing when the pool cannot hold all of it.
int16_t enqueue_transfer(CanardInstance* ins, uint32_t can_id, uint8_t transfer_id, uint64_t signature,
                         const uint8_t* payload, uint16_t payload_len) {
    const uint16_t frames = frames_needed(payload_len);
    if (frames > pool_free_blocks(ins) || ins->tx_blocks + frames > tx_limit(ins, can_id)) {
        return CANARD_ERR_OUT_OF_MEMORY;
    }
    ins->tx_blocks = uint16_t(ins->tx_blocks + frames);
    const bool multi = frames > 1;
    const uint16_t crc = multi ? crc_add(crc_seed(signature), payload, payload_len) : 0;
    const uint8_t head[kCrcSize] = {uint8_t(crc), uint8_t(crc >> 8)};
    // The frames carry [CRC, payload] for a multi-frame transfer, else the payload.
    const uint32_t stream_len = multi ? uint32_t(payload_len) + kCrcSize : payload_len;
    uint16_t prev = tx_insertion_point(ins, can_id);
    uint32_t pos = 0;
    uint8_t toggle = 0;
    for (uint16_t f = 0; f < frames; ++f) {
        const uint16_t index = pool_take(ins);
        TxItem* item = new (block_at(ins, index)) TxItem{};
        CanardCANFrame& frame = item->frame;
        frame.id = can_id | CANARD_CAN_FRAME_EFF;
        uint8_t n = 0;
        for (; n < kMaxPayloadPerFrame && pos < stream_len; ++n, ++pos) {
            frame.data[n] = multi ? (pos < kCrcSize ? head[pos] : payload[pos - kCrcSize]) : payload[pos];
        }
        uint8_t tail = uint8_t(transfer_id | (toggle ? kTailToggle : 0));
        if (f == 0) tail |= kTailStart;
        if (f + 1 == frames) tail |= kTailEnd;
        frame.data[n] = tail;
        frame.data_len = uint8_t(n + 1);
        toggle ^= 1;
        if (prev == CANARD_NO_BLOCK) {
            item->next = ins->tx_queue;
            ins->tx_queue = index;
        } else {
            item->next = block_at(ins, prev)->tx.next;
            block_at(ins, prev)->tx.next = index;
        }
        prev = index;
    }
    return int16_t(frames);
}

// Shared argument check of both sending calls. A null payload passes only with length 0, where it
// is never dereferenced.
bool payload_args_ok(const CanardInstance* ins, const uint8_t* transfer_id, uint8_t priority, const void* payload,
                     uint16_t payload_len) {
    return ins != nullptr && transfer_id != nullptr && priority <= CANARD_TRANSFER_PRIORITY_LOWEST &&
           (payload != nullptr || payload_len == 0);
}

// Wraps at 32: 31 is followed by 0.
void advance(uint8_t* transfer_id) { *transfer_id = uint8_t((*transfer_id + 1) & CANARD_TRANSFER_ID_MASK); }

// Anonymous frames of different nodes must not share an identifier with
// different data, so the identifier carries a hash of the data field.
uint32_t anonymous_discriminator(const uint8_t* payload, uint16_t payload_len, uint8_t tail) {
    // The hash covers the data field in wire order, payload and then tail byte, so the transfer ID
    // influences it too. The low 14 bits are kept.
    const uint16_t crc = crc_add(crc_add(kCrcInitial, payload, payload_len), tail);
    return uint32_t(crc & kDiscriminatorMask);
}

// --- Reception -----------------------------------------------------------------
uint32_t rx_key(uint16_t data_type_id, uint8_t transfer_type, uint8_t source, uint8_t destination) {
    // The fields fill the 32 bits without overlap: 16 for the data type, 2 for the transfer type
    // and 7 for each node ID. Equal keys therefore mean the same four values.
    return uint32_t(data_type_id) << 16 | uint32_t(transfer_type) << 14 | uint32_t(source) << 7 | destination;
}

uint16_t find_rx_state(CanardInstance* ins, uint32_t key) {
    for (uint16_t cur = ins->rx_states; cur != CANARD_NO_BLOCK; cur = block_at(ins, cur)->rx.next) {
        if (block_at(ins, cur)->rx.key == key) return cur;
    }
    return CANARD_NO_BLOCK;
}

bool rx_full(const CanardInstance* ins) {
    const uint16_t rx_used = uint16_t(ins->pool_used - ins->tx_blocks);
    return ins->pool_used == ins->pool_capacity || (ins->rx_share != 0 && rx_used >= ins->rx_share);
}

void unlink_rx_state(CanardInstance* ins, uint16_t prev, uint16_t index) {
    RxState* s = &block_at(ins, index)->rx;
    release_chain(ins, s->buffer_head);
    if (prev == CANARD_NO_BLOCK) {
        ins->rx_states = s->next;
    } else {
        block_at(ins, prev)->rx.next = s->next;
    }
    pool_give(ins, index);
}

// Frees the reception state that has gone longest without a frame, other
// than `keep`: an unfinished transfer whose sender stopped (or never meant
// to finish) gives way to one that is moving. False when there is none.
bool evict_idlest_rx_state(CanardInstance* ins, uint16_t keep, uint64_t now) {
    uint16_t victim = CANARD_NO_BLOCK, victim_prev = CANARD_NO_BLOCK, prev = CANARD_NO_BLOCK;
    uint32_t victim_idle = 0;
    for (uint16_t cur = ins->rx_states; cur != CANARD_NO_BLOCK; prev = cur, cur = block_at(ins, cur)->rx.next) {
        const uint32_t idle = uint32_t(now) - block_at(ins, cur)->rx.last_frame_usec;
        if (cur == keep || (victim != CANARD_NO_BLOCK && idle < victim_idle)) continue;
        victim = cur;
        victim_prev = prev;
        victim_idle = idle;
    }
    if (victim == CANARD_NO_BLOCK) return false;
    unlink_rx_state(ins, victim_prev, victim);
    return true;
}

// A block for reception, within its share of the pool.
uint16_t rx_take(CanardInstance* ins, uint16_t keep, uint64_t now) {
    while (rx_full(ins)) {
        if (!evict_idlest_rx_state(ins, keep, now)) return CANARD_NO_BLOCK;
    }
    return pool_take(ins);
}

uint16_t create_rx_state(CanardInstance* ins, uint32_t key, uint8_t transfer_id, uint64_t now) {
    const uint16_t index = rx_take(ins, CANARD_NO_BLOCK, now);
    if (index == CANARD_NO_BLOCK) return index;
    RxState* s = new (block_at(ins, index)) RxState{};
    s->timestamp_usec = now;
    s->last_frame_usec = uint32_t(now);
    s->key = key;
    s->buffer_head = s->buffer_tail = CANARD_NO_BLOCK;
    s->transfer_id = transfer_id;
    s->next = ins->rx_states;
    ins->rx_states = index;
    return index;
}

// Drops whatever the state has buffered; it then waits for a start frame.
void reset_rx_buffer(CanardInstance* ins, RxState* s) {
    // The state must own its chain here: a chain that is still needed has to be detached first, as
    // receive_addressed does before delivery. The expected transfer ID is left alone.
    release_chain(ins, s->buffer_head);
    s->buffer_head = s->buffer_tail = CANARD_NO_BLOCK;
    s->payload_len = 0;
    s->in_progress = false;
    s->toggle = 0;
}

bool append_payload(CanardInstance* ins, uint16_t state, const uint8_t* bytes, uint8_t n, uint64_t now) {
    RxState* s = &block_at(ins, state)->rx;
    if (uint32_t(s->payload_len) + n > UINT16_MAX) return false;
    for (uint8_t i = 0; i < n; ++i) {
        const uint16_t offset = uint16_t(s->payload_len % CANARD_PAYLOAD_BYTES_PER_BLOCK);
        if (offset == 0) {
            const uint16_t index = rx_take(ins, state, now);
            if (index == CANARD_NO_BLOCK) return false;
            PayloadBlock* b = new (block_at(ins, index)) PayloadBlock{};
            b->next = CANARD_NO_BLOCK;
            if (s->buffer_tail == CANARD_NO_BLOCK) {
                s->buffer_head = index;
            } else {
                block_at(ins, s->buffer_tail)->payload.next = index;
            }
            s->buffer_tail = index;
        }
        block_at(ins, s->buffer_tail)->payload.data[offset] = bytes[i];
        ++s->payload_len;
        s->crc_running = crc_add(s->crc_running, bytes[i]);
    }
    return true;
}

struct FrameInfo {
    uint16_t data_type_id;
    uint8_t transfer_type;
    uint8_t priority;
    uint8_t source;
    uint8_t destination;
    uint8_t transfer_id;
    uint8_t toggle;
    bool start;
    bool end;
    // Points into the caller's frame, so it is usable only during the canardHandleRxFrame call.
    const uint8_t* data;
    uint8_t data_len;  // without the tail byte
};

void deliver(CanardInstance* ins, const FrameInfo& f, uint64_t timestamp, const uint8_t* inline_payload, uint16_t block,
             uint16_t payload_len) {
    CanardRxTransfer t{};
    t.timestamp_usec = timestamp;
    t.payload_len = payload_len;
    t.data_type_id = f.data_type_id;
    t.transfer_type = f.transfer_type;
    t.transfer_id = f.transfer_id;
    t.priority = f.priority;
    t.source_node_id = f.source;
    t.tail_array_optimized = true;
    t.payload_inline = inline_payload;
    t.pool_base = ins->pool_base;
    t.payload_block = block;
    ins->on_reception(ins, &t);
}

int16_t parse_frame(const CanardInstance* ins, const CanardCANFrame* frame, FrameInfo& f) {
    // The length must be at least 1 because the tail byte is read from the last data position.
    if ((frame->id & CANARD_CAN_FRAME_EFF) == 0 || (frame->id & (CANARD_CAN_FRAME_RTR | CANARD_CAN_FRAME_ERR)) ||
        frame->data_len < 1 || frame->data_len > CANARD_CAN_FRAME_MAX_DATA_LEN) {
        return CANARD_ERR_RX_INCOMPATIBLE_FRAME;
    }
    const uint32_t id = masked(frame->id);
    const uint8_t tail = frame->data[frame->data_len - 1];
    f.priority = uint8_t((id >> kPriorityShift) & kPriorityMask);
    f.source = uint8_t(id & kNodeIdMask);
    f.transfer_id = uint8_t(tail & CANARD_TRANSFER_ID_MASK);
    f.toggle = (tail & kTailToggle) ? 1 : 0;
    f.start = (tail & kTailStart) != 0;
    f.end = (tail & kTailEnd) != 0;
    f.data = frame->data;
    f.data_len = uint8_t(frame->data_len - 1);
    if (id & kServiceNotMessage) {
        f.data_type_id = uint16_t((id >> kServiceTypeShift) & kServiceTypeMask);
        f.transfer_type = (id & kRequestNotResponse) ? CanardTransferTypeRequest : CanardTransferTypeResponse;
        f.destination = uint8_t((id >> kDestinationShift) & kNodeIdMask);
        // A response or request needs a sender to answer to or match, so source 0 is refused for
        // services.
        if (f.source == CANARD_BROADCAST_NODE_ID) return CANARD_ERR_RX_INCOMPATIBLE_FRAME;
        // An anonymous instance has no address, so no service frame can be meant for it.
        if (ins->node_id == CANARD_BROADCAST_NODE_ID || f.destination != ins->node_id) {
            return CANARD_ERR_RX_WRONG_ADDRESS;
        }
        return 0;
    }
    f.transfer_type = CanardTransferTypeBroadcast;
    f.destination = CANARD_BROADCAST_NODE_ID;
    const bool anonymous = f.source == CANARD_BROADCAST_NODE_ID;
    f.data_type_id = uint16_t((id >> kMessageTypeShift) & (anonymous ? kAnonymousTypeMask : kMessageTypeMask));
    // Reassembly is keyed by source node, which anonymous senders lack, so their messages must fit
    // in one frame.
    if (anonymous && !(f.start && f.end)) return CANARD_ERR_RX_INCOMPATIBLE_FRAME;
    return 0;
}

bool timed_out(const RxState* s, uint64_t now) {
    // A clock that went backwards counts as a timeout; it is tested first because the unsigned
    // subtraction would otherwise wrap. Exactly 2000000 µs is still in time.
    return now < s->timestamp_usec || now - s->timestamp_usec > CANARD_TRANSFER_TIMEOUT_USEC;
}

// One frame of a transfer from a node with an ID: the UAVCAN v0 reception
// state machine.
int16_t receive_addressed(CanardInstance* ins, const FrameInfo& f, uint64_t signature, uint64_t now) {
    const uint32_t key = rx_key(f.data_type_id, f.transfer_type, f.source, f.destination);
    uint16_t index = find_rx_state(ins, key);
    bool fresh = false;
    if (index == CANARD_NO_BLOCK) {
        if (!f.start) return CANARD_ERR_RX_MISSED_START;
        index = create_rx_state(ins, key, f.transfer_id, now);
        if (index == CANARD_NO_BLOCK) return CANARD_ERR_OUT_OF_MEMORY;
        fresh = true;
    }
    RxState* s = &block_at(ins, index)->rx;
    s->last_frame_usec = uint32_t(now);
    // Only the transfer ID just before the expected one is a repeat; any
    // other start frame begins afresh (the sender may have restarted).
    const bool not_previous = ((s->transfer_id - f.transfer_id) & CANARD_TRANSFER_ID_MASK) > 1;
    if (fresh || timed_out(s, now) || (f.start && not_previous)) {
        reset_rx_buffer(ins, s);
        s->transfer_id = f.transfer_id;
        s->timestamp_usec = now;
        if (!f.start) {
            s->transfer_id = uint8_t((f.transfer_id + 1) & CANARD_TRANSFER_ID_MASK);
            return CANARD_ERR_RX_MISSED_START;
        }
    }
    if (f.transfer_id != s->transfer_id) return CANARD_ERR_RX_UNEXPECTED_TID;
    if (f.toggle != s->toggle) return CANARD_ERR_RX_WRONG_TOGGLE;
    if (f.start) {
        reset_rx_buffer(ins, s);
        s->timestamp_usec = now;
        s->in_progress = true;
    } else if (!s->in_progress) {
        return CANARD_ERR_RX_MISSED_START;
    }
    const uint8_t next_tid = uint8_t((f.transfer_id + 1) & CANARD_TRANSFER_ID_MASK);
    if (f.start && f.end) {
        s->in_progress = false;
        s->transfer_id = next_tid;
        deliver(ins, f, now, f.data, CANARD_NO_BLOCK, f.data_len);
        return 0;
    }
    if (!f.end && f.data_len < kMaxPayloadPerFrame) {
        reset_rx_buffer(ins, s);
        return CANARD_ERR_RX_SHORT_FRAME;
    }
    const uint8_t* bytes = f.data;
    uint8_t n = f.data_len;
    if (f.start) {
        s->crc_expected = uint16_t(f.data[0] | f.data[1] << 8);
        s->crc_running = crc_seed(signature);
        bytes += kCrcSize;
        n = uint8_t(n - kCrcSize);
    }
    if (!append_payload(ins, index, bytes, n, now)) {
        reset_rx_buffer(ins, s);
        return CANARD_ERR_OUT_OF_MEMORY;
    }
    s->toggle ^= 1;
    if (!f.end) return 0;
    // Detach the payload before the callback, which may queue, pop or even
    // clean up reception state.
    const uint16_t head = s->buffer_head;
    const uint16_t len = s->payload_len;
    const bool crc_ok = s->crc_running == s->crc_expected;
    const uint64_t started = s->timestamp_usec;
    s->buffer_head = s->buffer_tail = CANARD_NO_BLOCK;
    reset_rx_buffer(ins, s);
    s->transfer_id = next_tid;
    if (crc_ok) deliver(ins, f, started, nullptr, head, len);
    release_chain(ins, head);
    return crc_ok ? 0 : CANARD_ERR_RX_BAD_CRC;
}

// --- Bit-level access ----------------------------------------------------------
void write_bits(uint8_t* dst, uint32_t bit_offset, uint8_t value, uint8_t n) {
    // Works bit by bit so that a field may start anywhere in a byte. Bit offset 0 is the top bit
    // of the first byte: writing the 3-bit value 5 there yields 101 in its upper three bits.
    for (uint8_t i = 0; i < n; ++i) {
        const uint32_t pos = bit_offset + i;
        const uint8_t mask = uint8_t(0x80u >> (pos % 8));
        if ((value >> (n - 1 - i)) & 1) {
            dst[pos / 8] = uint8_t(dst[pos / 8] | mask);
        } else {
            dst[pos / 8] = uint8_t(dst[pos / 8] & ~mask);
        }
    }
}

// The inverse of write_bits: the first bit read becomes the most significant of the n result bits.
uint8_t read_bits(const uint8_t* src, uint32_t bit_offset, uint8_t n) {
    uint32_t v = 0;
    for (uint8_t i = 0; i < n; ++i) {
        const uint32_t pos = bit_offset + i;
        v = (v << 1) | ((src[pos / 8] >> (7 - pos % 8)) & 1u);
    }
    return uint8_t(v);
}

// Index must be below payload_len, since the walk does not check for the end of the chain. Index
// 65 skips two 30-byte blocks and reads offset 5 of the third.
uint8_t payload_byte(const CanardRxTransfer* t, uint32_t index) {
    if (t->payload_inline != nullptr) return t->payload_inline[index];
    uint16_t block = t->payload_block;
    for (size_t skip = index / CANARD_PAYLOAD_BYTES_PER_BLOCK; skip > 0; --skip) {
        block = block_at(t->pool_base, block)->payload.next;
    }
    return block_at(t->pool_base, block)->payload.data[index % CANARD_PAYLOAD_BYTES_PER_BLOCK];
}

constexpr uint8_t kMaxScalarBits = 64;

}  // namespace

void canardInit(CanardInstance* out_ins, void* mem_arena, size_t mem_arena_size, CanardOnTransferReception on_reception,
                CanardShouldAcceptTransfer should_accept, void* user_reference) {
    *out_ins = CanardInstance{};
    out_ins->on_reception = on_reception;
    out_ins->should_accept = should_accept;
    out_ins->user_reference = user_reference;
    out_ins->rx_states = out_ins->tx_queue = out_ins->free_list = CANARD_NO_BLOCK;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mem_arena);
    const size_t pad = (kPoolAlignment - start % kPoolAlignment) % kPoolAlignment;
    if (mem_arena == nullptr || mem_arena_size < pad) return;
    size_t blocks = (mem_arena_size - pad) / CANARD_BLOCK_SIZE;
    if (blocks > kMaxBlocks) blocks = kMaxBlocks;
    out_ins->pool_base = static_cast<uint8_t*>(mem_arena) + pad;
    out_ins->pool_capacity = uint16_t(blocks);
    for (uint16_t i = 0; i < out_ins->pool_capacity; ++i) {
        const bool last = i + 1 == out_ins->pool_capacity;
        block_at(out_ins, i)->next_free = last ? CANARD_NO_BLOCK : uint16_t(i + 1);
    }
    if (out_ins->pool_capacity > 0) out_ins->free_list = 0;
}

void canardSetLocalNodeID(CanardInstance* ins, uint8_t self_node_id) {
    if (ins->node_id != CANARD_BROADCAST_NODE_ID) return;
    if (self_node_id < CANARD_MIN_NODE_ID || self_node_id > CANARD_MAX_NODE_ID) return;
    ins->node_id = self_node_id;
}

uint8_t canardGetLocalNodeID(const CanardInstance* ins) { return ins->node_id; }

void canardSetPoolShares(CanardInstance* ins, uint16_t rx_blocks, uint16_t request_headroom) {
    ins->rx_share = rx_blocks < ins->pool_capacity ? rx_blocks : ins->pool_capacity;
    ins->request_headroom = request_headroom;
}

int16_t canardBroadcast(CanardInstance* ins, uint64_t data_type_signature, uint16_t data_type_id,
                        uint8_t* inout_transfer_id, uint8_t priority, const void* payload, uint16_t payload_len) {
    if (!payload_args_ok(ins, inout_transfer_id, priority, payload, payload_len)) return CANARD_ERR_INVALID_ARGUMENT;
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    const uint8_t tid = uint8_t(*inout_transfer_id & CANARD_TRANSFER_ID_MASK);
    uint32_t can_id = uint32_t(priority) << kPriorityShift;
    if (ins->node_id == CANARD_BROADCAST_NODE_ID) {
        // The node ID is what lets a receiver reassemble several frames, so an anonymous message
        // must fit in one.
        if (payload_len > kMaxPayloadPerFrame) return CANARD_ERR_NODE_ID_NOT_SET;
        if (data_type_id > kAnonymousTypeMask) return CANARD_ERR_INVALID_ARGUMENT;
        // Uses the same tail byte that enqueue_transfer will write, so the hash matches the data
        // actually sent.
        const uint32_t disc = anonymous_discriminator(bytes, payload_len, single_frame_tail(tid));
        can_id |= disc << kDiscriminatorShift | uint32_t(data_type_id) << kMessageTypeShift;
    } else {
        // Priority 16, type 341 and node 10 give 0x1001550A.
        can_id |= uint32_t(data_type_id) << kMessageTypeShift | ins->node_id;
    }
    const int16_t result = enqueue_transfer(ins, can_id, tid, data_type_signature, bytes, payload_len);
    // A queued transfer has at least one frame, so a positive result means success.
    if (result > 0) advance(inout_transfer_id);
    return result;
}

int16_t canardRequestOrRespond(CanardInstance* ins, uint8_t destination_node_id, uint64_t data_type_signature,
                               uint8_t data_type_id, uint8_t* inout_transfer_id, uint8_t priority,
                               CanardRequestResponse kind, const void* payload, uint16_t payload_len) {
    if (!payload_args_ok(ins, inout_transfer_id, priority, payload, payload_len)) return CANARD_ERR_INVALID_ARGUMENT;
    if (destination_node_id < CANARD_MIN_NODE_ID || destination_node_id > CANARD_MAX_NODE_ID) {
        return CANARD_ERR_INVALID_ARGUMENT;
    }
    static_assert(kMaxServiceTypeId == UINT8_MAX, "every uint8_t is a service type ID");
    if (ins->node_id == CANARD_BROADCAST_NODE_ID) return CANARD_ERR_NODE_ID_NOT_SET;
    const uint32_t can_id = uint32_t(priority) << kPriorityShift | uint32_t(data_type_id) << kServiceTypeShift |
                            (kind == CanardRequest ? kRequestNotResponse : 0u) |
                            uint32_t(destination_node_id) << kDestinationShift | kServiceNotMessage | ins->node_id;
    const uint8_t tid = uint8_t(*inout_transfer_id & CANARD_TRANSFER_ID_MASK);
    const int16_t result =
        enqueue_transfer(ins, can_id, tid, data_type_signature, static_cast<const uint8_t*>(payload), payload_len);
    if (result > 0 && kind == CanardRequest) advance(inout_transfer_id);
    return result;
}

const CanardCANFrame* canardPeekTxQueue(const CanardInstance* ins) {
    if (ins->tx_queue == CANARD_NO_BLOCK) return nullptr;
    // The cast selects the const overload of block_at; pool_base itself points to mutable bytes
    // even in a const instance.
    return &block_at(static_cast<const uint8_t*>(ins->pool_base), ins->tx_queue)->tx.frame;
}

bool canardTxQueueHoldsRequest(const CanardInstance* ins, uint8_t data_type_id, uint8_t destination_node_id,
                               uint8_t transfer_id) {
    const uint32_t wanted = uint32_t(data_type_id) << kServiceTypeShift | kRequestNotResponse |
                            uint32_t(destination_node_id) << kDestinationShift | kServiceNotMessage;
    constexpr uint32_t kCompared = kServiceTypeMask << kServiceTypeShift | kRequestNotResponse |
                                   kNodeIdMask << kDestinationShift | kServiceNotMessage;
    const uint8_t* base = ins->pool_base;
    for (uint16_t cur = ins->tx_queue; cur != CANARD_NO_BLOCK; cur = block_at(base, cur)->tx.next) {
        const CanardCANFrame& frame = block_at(base, cur)->tx.frame;
        const uint8_t tail = frame.data[frame.data_len - 1];
        if ((frame.id & kCompared) == wanted &&
            (tail & CANARD_TRANSFER_ID_MASK) == (transfer_id & CANARD_TRANSFER_ID_MASK)) {
            return true;
        }
    }
    return false;
}

void canardPopTxQueue(CanardInstance* ins) {
    const uint16_t head = ins->tx_queue;
    if (head == CANARD_NO_BLOCK) return;
    ins->tx_queue = block_at(ins, head)->tx.next;
    --ins->tx_blocks;
    pool_give(ins, head);
}

void canardPopTxTransfer(CanardInstance* ins) {
    for (const CanardCANFrame* head = canardPeekTxQueue(ins); head != nullptr; head = canardPeekTxQueue(ins)) {
        const bool end = (head->data[head->data_len - 1] & kTailEnd) != 0;
        canardPopTxQueue(ins);
        if (end) return;
    }
}

int16_t canardHandleRxFrame(CanardInstance* ins, const CanardCANFrame* frame, uint64_t timestamp_usec) {
    FrameInfo f{};
    const int16_t parsed = parse_frame(ins, frame, f);
    if (parsed < 0) return parsed;
    uint64_t signature = 0;
    // The acceptance callback decides on each start frame; later frames
    // only continue a transfer it accepted.
    if (f.start &&
        !ins->should_accept(ins, &signature, f.data_type_id, CanardTransferType(f.transfer_type), f.source)) {
        return CANARD_ERR_RX_NOT_WANTED;
    }
    if (f.source == CANARD_BROADCAST_NODE_ID) {
        // Anonymous messages carry no usable transfer-ID state: several
        // anonymous nodes share source 0.
        deliver(ins, f, timestamp_usec, f.data, CANARD_NO_BLOCK, f.data_len);
        return 0;
    }
    return receive_addressed(ins, f, signature, timestamp_usec);
}

void canardCleanupStaleTransfers(CanardInstance* ins, uint64_t current_time_usec) {
    uint16_t prev = CANARD_NO_BLOCK;
    uint16_t cur = ins->rx_states;
    while (cur != CANARD_NO_BLOCK) {
        RxState* s = &block_at(ins, cur)->rx;
        const uint16_t next = s->next;
        if (timed_out(s, current_time_usec)) {
            unlink_rx_state(ins, prev, cur);
        } else {
            prev = cur;
        }
        cur = next;
    }
}

void canardEncodeScalar(void* destination, uint32_t bit_offset, uint8_t bit_length, const void* value) {
    if (bit_length < 1 || bit_length > kMaxScalarBits) return;
    uint64_t v = 0;
    if (bit_length == 1) {
        // Any non-zero byte is written as 1, not just its lowest bit.
        v = *static_cast<const uint8_t*>(value) != 0;
    } else if (bit_length <= 8) {
        v = *static_cast<const uint8_t*>(value);
    } else if (bit_length <= 16) {
        v = *static_cast<const uint16_t*>(value);
    } else if (bit_length <= 32) {
        v = *static_cast<const uint32_t*>(value);
    } else {
        v = *static_cast<const uint64_t*>(value);
    }
    uint8_t* dst = static_cast<uint8_t*>(destination);
    uint8_t left = bit_length;
    // Whole bytes go least significant first; the leftover high bits last.
    while (left >= 8) {
        // The 12-bit value 0xABC is written as the byte 0xBC followed by the four bits 0xA.
        write_bits(dst, bit_offset, uint8_t(v), 8);
        v >>= 8;
        bit_offset += 8;
        left = uint8_t(left - 8);
    }
    if (left > 0) write_bits(dst, bit_offset, uint8_t(v & ((1u << left) - 1)), left);
}

int16_t canardDecodeScalar(const CanardRxTransfer* transfer, uint32_t bit_offset, uint8_t bit_length,
                           bool value_is_signed, void* out_value) {
    if (bit_length < 1 || bit_length > kMaxScalarBits) return CANARD_ERR_INVALID_ARGUMENT;
    // Summed in 64 bits so that a large bit_offset cannot wrap and pass the check.
    if (uint64_t(bit_offset) + bit_length > uint64_t(transfer->payload_len) * 8) return CANARD_ERR_INVALID_ARGUMENT;
    // Copy the bytes the field touches (at most 9) so the bit reader sees one array.
    uint8_t window[kMaxScalarBits / 8 + 1] = {};
    const uint32_t first = bit_offset / 8;
    // A 64-bit field starting at bit 7 of a byte ends at bit 70, which touches 9 bytes, the size
    // of the window.
    const uint32_t last = (bit_offset + bit_length - 1) / 8;
    for (uint32_t i = first; i <= last; ++i) window[i - first] = payload_byte(transfer, i);
    uint32_t pos = bit_offset % 8;
    uint64_t v = 0;
    uint8_t shift = 0;
    while (bit_length - shift >= 8) {
        // Each group read is less significant than the next, so it is placed at a growing shift:
        // 0xBC, then 0xA shifted by 8, gives 0xABC again.
        v |= uint64_t(read_bits(window, pos, 8)) << shift;
        pos += 8;
        shift = uint8_t(shift + 8);
    }
    if (bit_length > shift) v |= uint64_t(read_bits(window, pos, uint8_t(bit_length - shift))) << shift;
    // Copies the sign bit upwards: a signed 12-bit 0xABC becomes 0xFABC, or -1348, in 16 bits.
    // Length 64 is excluded because it has no bits to fill and a shift by 64 would be undefined.
    if (value_is_signed && bit_length < kMaxScalarBits && ((v >> (bit_length - 1)) & 1u)) {
        v |= ~uint64_t(0) << bit_length;
    }
    if (bit_length == 1 && !value_is_signed) {
        *static_cast<bool*>(out_value) = v != 0;
    } else if (bit_length <= 8) {
        *static_cast<uint8_t*>(out_value) = uint8_t(v);
    } else if (bit_length <= 16) {
        *static_cast<uint16_t*>(out_value) = uint16_t(v);
    } else if (bit_length <= 32) {
        *static_cast<uint32_t*>(out_value) = uint32_t(v);
    } else {
        *static_cast<uint64_t*>(out_value) = v;
    }
    return int16_t(bit_length);
}
