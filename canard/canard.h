// canard: a small UAVCAN v0 transport for classic CAN (8-byte frames, one
// interface). It turns transfers into frames and frames back into transfers;
// it does no I/O itself.
//
// The model:
// - One CanardInstance holds everything. Every call takes it first; calls on
//   different instances never interact. Nothing is locked: call from one
//   thread only (a reception callback may queue transfers and pop frames).
// - Memory comes from one caller-given pool, cut into CANARD_BLOCK_SIZE-byte
//   blocks: reception state, reassembly buffers and the transmit queue all
//   draw on it. There is no other allocation, and nothing on the heap.
// - Time is whatever microsecond clock the caller passes in; the library
//   never reads a clock.
// - Sending queues frames (canardBroadcast, canardRequestOrRespond); the
//   caller moves them to the bus (canardPeekTxQueue, canardPopTxQueue).
//   Receiving: the caller hands in every frame from the bus
//   (canardHandleRxFrame); complete transfers come back through the
//   reception callback.
// - Tail-array optimisation is always in force: every received transfer is
//   marked so, and codecs are expected to encode with it.
//
// Results are int16_t: >= 0 means success, a negative value is one of the
// CANARD_ERR_* codes below. No call can crash on bad input or a full pool.
#pragma once

#include <cstddef>
#include <cstdint>

// Error codes (negative results).
constexpr int16_t CANARD_ERR_INVALID_ARGUMENT = -2;
constexpr int16_t CANARD_ERR_OUT_OF_MEMORY = -3;
constexpr int16_t CANARD_ERR_NODE_ID_NOT_SET = -4;
constexpr int16_t CANARD_ERR_RX_INCOMPATIBLE_FRAME = -10;  // not a UAVCAN v0 frame
constexpr int16_t CANARD_ERR_RX_WRONG_ADDRESS = -11;       // service frame for another node
constexpr int16_t CANARD_ERR_RX_NOT_WANTED = -12;          // refused by the acceptance callback
constexpr int16_t CANARD_ERR_RX_MISSED_START = -13;        // no transfer in progress for it
constexpr int16_t CANARD_ERR_RX_WRONG_TOGGLE = -14;
constexpr int16_t CANARD_ERR_RX_UNEXPECTED_TID = -15;
constexpr int16_t CANARD_ERR_RX_SHORT_FRAME = -16;  // a non-final frame under 8 bytes
constexpr int16_t CANARD_ERR_RX_BAD_CRC = -17;

// Identifier word of a frame: bits 0..28 the CAN ID, and these flags (the
// same values as the project's CAN frame flags).
constexpr uint32_t CANARD_CAN_FRAME_EFF = 1u << 31;  // 29-bit extended identifier
constexpr uint32_t CANARD_CAN_FRAME_RTR = 1u << 30;  // remote frame
constexpr uint32_t CANARD_CAN_FRAME_ERR = 1u << 29;  // error frame
constexpr uint32_t CANARD_CAN_EXT_ID_MASK = 0x1FFFFFFFu;

constexpr uint8_t CANARD_CAN_FRAME_MAX_DATA_LEN = 8;
constexpr uint8_t CANARD_BROADCAST_NODE_ID = 0;  // "no node ID": anonymous
constexpr uint8_t CANARD_MIN_NODE_ID = 1;
constexpr uint8_t CANARD_MAX_NODE_ID = 127;
constexpr uint8_t CANARD_TRANSFER_PRIORITY_HIGHEST = 0;
constexpr uint8_t CANARD_TRANSFER_PRIORITY_LOWEST = 31;
constexpr uint8_t CANARD_TRANSFER_ID_MASK = 31;  // transfer IDs count modulo 32
// The tail byte, the last data byte of every frame: these two flags, a
// toggle bit and the transfer ID.
constexpr uint8_t CANARD_TAIL_START_OF_TRANSFER = 0x80;
constexpr uint8_t CANARD_TAIL_END_OF_TRANSFER = 0x40;

// Size of one pool block. A pool of N bytes gives about N / CANARD_BLOCK_SIZE
// blocks (less up to 7 bytes of alignment). One block holds one queued frame,
// one reception state or CANARD_PAYLOAD_BYTES_PER_BLOCK reassembled bytes.
constexpr size_t CANARD_BLOCK_SIZE = 32;
constexpr size_t CANARD_PAYLOAD_BYTES_PER_BLOCK = CANARD_BLOCK_SIZE - 2;

// A reception state with no frame for this long is stale: a transfer that
// started longer ago is abandoned, and canardCleanupStaleTransfers frees it.
constexpr uint64_t CANARD_TRANSFER_TIMEOUT_USEC = 2000000;

// One classic CAN frame. `id` is the identifier word above; `data_len` is
// 0..8; `iface_id` is the interface index (always 0 here).
struct CanardCANFrame {
    uint32_t id;
    uint8_t data[CANARD_CAN_FRAME_MAX_DATA_LEN];
    uint8_t data_len;
    uint8_t iface_id;
};

enum CanardTransferType : uint8_t {
    CanardTransferTypeResponse = 0,
    CanardTransferTypeRequest = 1,
    CanardTransferTypeBroadcast = 2,
};

enum CanardRequestResponse : uint8_t {
    CanardResponse = 0,
    CanardRequest = 1,
};

// A received transfer, lent to the reception callback. Valid only during the
// callback: the library releases the payload when the callback returns.
// Read the payload with canardDecodeScalar; the fields below `payload_len`
// are the library's and may change.
struct CanardRxTransfer {
    uint64_t timestamp_usec;  // reception time of the transfer's first frame
    uint16_t payload_len;     // bytes, without the transfer CRC
    uint16_t data_type_id;
    uint8_t transfer_type;  // a CanardTransferType
    uint8_t transfer_id;
    uint8_t priority;
    uint8_t source_node_id;         // 0 for an anonymous message
    bool tail_array_optimized;      // always true
    const uint8_t* payload_inline;  // a single-frame payload, else nullptr
    const uint8_t* pool_base;       // multi-frame: the blocks' base ...
    uint16_t payload_block;         // ... and the first block of the payload
};

struct CanardInstance;

// Asked on the first frame of every incoming transfer that is addressed to
// this node (or broadcast). Return true to receive the transfer, after storing
// the 64-bit data type signature through out_data_type_signature (it seeds the
// transfer CRC). Returning false drops the transfer's frames. Must not call
// into the library.
typedef bool (*CanardShouldAcceptTransfer)(const CanardInstance* ins, uint64_t* out_data_type_signature,
                                           uint16_t data_type_id, CanardTransferType transfer_type,
                                           uint8_t source_node_id);

// Called once per complete, valid transfer (a multi-frame one after its CRC
// matched). It may queue transfers and move frames out of the transmit queue.
typedef void (*CanardOnTransferReception)(CanardInstance* ins, CanardRxTransfer* transfer);

// The instance. All members are the library's; read them for diagnostics
// only (the pool counters say how much of the pool is in use).
struct CanardInstance {
    uint8_t node_id;
    CanardShouldAcceptTransfer should_accept;
    CanardOnTransferReception on_reception;
    void* user_reference;
    uint8_t* pool_base;      // first block, 8-byte aligned
    uint16_t pool_capacity;  // blocks
    uint16_t pool_used;      // blocks in use now
    uint16_t pool_peak;      // most blocks ever in use
    uint16_t free_list;      // block indexes; CANARD_NO_BLOCK ends a list
    uint16_t rx_states;
    uint16_t tx_queue;
    uint16_t tx_blocks;         // blocks the transmit queue holds now
    uint16_t rx_share;          // canardSetPoolShares; 0: none
    uint16_t request_headroom;  // canardSetPoolShares
};
constexpr uint16_t CANARD_NO_BLOCK = 0xFFFF;

// Prepares `out_ins` over the pool [mem_arena, mem_arena + mem_arena_size):
// no node ID, empty queues, tail-array optimisation on. The pool stays the
// caller's memory but belongs to the instance until the instance is dropped;
// never touch it meanwhile. Pools above 65534 blocks use only that many.
// `user_reference` is stored for the callbacks. Both callbacks are required.
// Cannot fail; a pool too small for one block makes every allocation fail.
void canardInit(CanardInstance* out_ins, void* mem_arena, size_t mem_arena_size, CanardOnTransferReception on_reception,
                CanardShouldAcceptTransfer should_accept, void* user_reference);

// Gives the instance its node ID. Takes it only while the instance has none
// and only for 1..127; otherwise nothing changes. A node ID is never
// cleared: only canardInit starts over.
void canardSetLocalNodeID(CanardInstance* ins, uint8_t self_node_id);

// The node ID, or 0 while anonymous.
uint8_t canardGetLocalNodeID(const CanardInstance* ins);

// Divides the pool between the two directions, so that neither can starve
// the other: reception (states and reassembly) holds at most `rx_blocks`
// blocks, which the transmit queue never takes; of the rest, a request
// leaves `request_headroom` blocks free for messages and responses.
// Without this call (or with rx_blocks 0) both directions draw on the whole
// pool. Either way, reception that needs a block it cannot have frees the
// reception state that has gone longest without a frame (and its partial
// transfer), never the one it is filling. Call after canardInit.
void canardSetPoolShares(CanardInstance* ins, uint16_t rx_blocks, uint16_t request_headroom);

// Queues a message transfer. data_type_id 0..65535, priority 0..31,
// `inout_transfer_id` the caller's counter for this message type (its low 5
// bits are used). The payload is copied; it is only read (nullptr is allowed
// with length 0). Payloads over 7 bytes become multi-frame transfers with
// the transfer CRC seeded by `data_type_signature`.
// An anonymous instance sends an anonymous message: only data_type_id 0..3
// (only its low 2 bits travel), at most 7 bytes, with a discriminator taken
// from the frame's content; a longer payload gives CANARD_ERR_NODE_ID_NOT_SET.
// Returns the number of frames queued and then advances the counter (mod
// 32); on any error nothing is queued and the counter is unchanged
// (CANARD_ERR_OUT_OF_MEMORY when the pool, or the transmit share of it,
// cannot take every frame).
int16_t canardBroadcast(CanardInstance* ins, uint64_t data_type_signature, uint16_t data_type_id,
                        uint8_t* inout_transfer_id, uint8_t priority, const void* payload, uint16_t payload_len);

// Queues a service transfer to `destination_node_id` (1..127): a request
// with the caller's counter `inout_transfer_id`, advanced on success, or a
// response carrying *inout_transfer_id, the transfer ID of the request it
// answers, which is never changed. data_type_id is the service ID (0..255);
// priority, payload and the result as for canardBroadcast. Fails with
// CANARD_ERR_NODE_ID_NOT_SET while the instance is anonymous.
int16_t canardRequestOrRespond(CanardInstance* ins, uint8_t destination_node_id, uint64_t data_type_signature,
                               uint8_t data_type_id, uint8_t* inout_transfer_id, uint8_t priority,
                               CanardRequestResponse kind, const void* payload, uint16_t payload_len);

// The frame to transmit next, or nullptr when the queue is empty. Messages
// and responses leave in the order queued, ahead of every request frame;
// requests leave in the order queued. A transfer's frames stay in sequence
// and no transfer is split by another with the same identifier.
// The frame's id carries CANARD_CAN_FRAME_EFF. The pointer stays valid until
// the next call that queues or pops.
const CanardCANFrame* canardPeekTxQueue(const CanardInstance* ins);

// True while a frame of this node's request with the given service, destination
// and transfer ID (its low 5 bits) is still in the transmit queue: a sender
// can tell a request that never left from one that went unanswered.
bool canardTxQueueHoldsRequest(const CanardInstance* ins, uint8_t data_type_id, uint8_t destination_node_id,
                               uint8_t transfer_id);

// Removes the frame canardPeekTxQueue returns and frees its block. Does
// nothing on an empty queue.
void canardPopTxQueue(CanardInstance* ins);

// Removes the head frame and, unless it ends its transfer, the frames of
// that transfer behind it: for a sender that gives a frame up, since the
// receiver could never complete the transfer without it.
void canardPopTxTransfer(CanardInstance* ins);

// Feeds one received frame, time-stamped in µs by the caller. Frames that
// are not extended data frames, service frames for other nodes (all of them
// while anonymous) and transfers the acceptance callback refuses are dropped.
// Reassembly follows the UAVCAN v0 receiver rules per (data type, transfer
// type, source, destination): toggle and transfer ID checked on every frame,
// a repeat of the previous transfer ID within 2 s dropped as a duplicate, a
// new start frame abandoning an unfinished transfer, a transfer whose first
// frame is older than 2 s abandoned. Anonymous messages are single-frame and
// delivered every time; only the low 2 bits of their data type ID travel, so
// the callbacks see data_type_id 0..3 for them. Calls the reception callback for each complete
// transfer. Returns 0 when the frame was taken (whether or not it completed
// a transfer), else the reason it was dropped; CANARD_ERR_OUT_OF_MEMORY drops
// the transfer being reassembled. `frame` is only read.
int16_t canardHandleRxFrame(CanardInstance* ins, const CanardCANFrame* frame, uint64_t timestamp_usec);

// Frees the reception state (and any partial transfer) of every
// (type, source, destination) whose current transfer started more than
// CANARD_TRANSFER_TIMEOUT_USEC before `current_time_usec`. Call about once a
// second. Never touches the transmit queue.
void canardCleanupStaleTransfers(CanardInstance* ins, uint64_t current_time_usec);

// Writes a bit_length-bit scalar (1..64) at bit `bit_offset` of the
// destination, in the UAVCAN v0 bit order: whole bytes least significant
// first, the remaining high bits last, each group most significant bit
// first. Bits outside the field are left as they are. `value` points to the
// smallest type holding bit_length bits (bool or uint8_t for 1..8, uint16_t
// up to 16, uint32_t up to 32, uint64_t up to 64; signed types alike); its
// bits above bit_length are dropped (saturation is the codec's job).
// A bit_length outside 1..64 writes nothing.
void canardEncodeScalar(void* destination, uint32_t bit_offset, uint8_t bit_length, const void* value);

// Reads a bit_length-bit scalar (1..64) at bit `bit_offset` of the transfer's
// payload, the mirror of canardEncodeScalar, into the smallest type holding
// it (as above; a 1-bit unsigned value is stored as a bool). A signed value
// is sign-extended to that type. Returns bit_length, or
// CANARD_ERR_INVALID_ARGUMENT (and writes nothing) when bit_length is out of
// range or the field reaches past the payload.
int16_t canardDecodeScalar(const CanardRxTransfer* transfer, uint32_t bit_offset, uint8_t bit_length,
                           bool value_is_signed, void* out_value);
