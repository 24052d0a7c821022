// What the CAN node's files share among themselves: can.cpp (node core and
// service dispatch), can_alloc.cpp (dynamic node-ID allocation client) and
// can_download.cpp (firmware download). Not for the rest of the loader,
// which uses bootloader/can.h. Everything runs on the main thread.
#pragma once

#include <cstdint>

#include "canard/canard.h"

// ---------------------------------------------------------------------------
// Node core (can.cpp)
// ---------------------------------------------------------------------------

// Bytes of the node's unique ID.
constexpr uint32_t kNodeUniqueIdSize = 16;

// The node's transport instance; valid from can_start on.
CanardInstance& can_canard();

// Fills out[0..15]: zeroes, then the chip's three unique-ID words at
// 0x1FFF7590, 0x1FFF7594 and 0x1FFF7598, least significant byte first,
// into bytes 0..11. Bytes 12..15 stay 0.
void readUniqueID(uint8_t out[kNodeUniqueIdSize]);

// Moves queued frames from the transport to the interface until it refuses
// one. A refusal is counted; once more than eight refusals in a row have
// been counted, each further refusal drops the head frame with the rest of
// its transfer. After the interface discarded a frame at its deadline, the
// rest of a transfer at the head of the queue is dropped too. Safe to call
// from inside the reception callback.
void processTx();

// Sets the status code NodeStatus carries (vendor_specific_status_code).
void can_set_status_code(uint16_t code);

// ---------------------------------------------------------------------------
// Allocation client (can_alloc.cpp)
// ---------------------------------------------------------------------------

// The next value of the node's pseudo-random sequence (multiply-with-carry;
// from the fixed seeds alone: 58209, 40990, 31699, 36842, ...).
uint16_t get_randomu16();

// Mixes the node's unique ID into the sequence, so that boards that start
// together draw different request delays. Call once, at start, before the
// first draw; only the timing of the requests depends on it.
void node_id_allocation_seed();

// Sets the next allocation request due 600..999 ms from now.
void node_id_allocation_arm();

// Sends an allocation request when one is due. Call only while anonymous.
void node_id_allocation_request_step();

// Handles an Allocation broadcast received while anonymous: re-arms the
// timer, and adopts the node ID or moves on to the next part of the unique
// ID when the allocator echoed ours.
void handle_allocation_message(CanardInstance* ins, CanardRxTransfer* transfer);

// ---------------------------------------------------------------------------
// Firmware download (can_download.cpp)
// ---------------------------------------------------------------------------

// True while a download is active (a file server is known).
bool fw_update_active();

// The download's request step of a service pass: (re)sends file reads,
// each once its time-out since its latest request has passed.
void fw_update_request_step();

// A read's time-out for a round-trip estimate: 2 x (max(estimate, 250) + 5)
// ms, so 510 ms until the estimate exceeds 250.
uint32_t fw_read_timeout_ms(uint32_t rtt_estimate_ms);

// The round-trip estimate after one more sample: a tenth of the way to the
// sample, which counts as 25..3000 ms; truncated to whole ms.
uint32_t fw_rtt_estimate_after(uint32_t rtt_estimate_ms, uint32_t sample_ms);

// A BeginFirmwareUpdate request (service 40) addressed to this node. One
// that cannot be decoded or names a server no node can be (above 127, or
// this node) is not answered and changes nothing.
void handle_begin_firmware_update(CanardInstance* ins, CanardRxTransfer* transfer);

// A file.Read response (service 48) addressed to this node.
void handle_file_read_response(CanardInstance* ins, CanardRxTransfer* transfer);
