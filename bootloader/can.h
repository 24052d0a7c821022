// The loader's UAVCAN v0 node: the entry points the boot decision and the
// serial command loop call. All of them run on the main thread.
#pragma once

#include <cstdint>

// Presets the node ID the node takes at can_start (0 = obtain one by
// dynamic allocation). Call before can_start; stores the value and does
// nothing else, so a later hand-off record may still replace it.
void can_set_node_id(uint8_t node_id);

// Takes the application's hand-off record from SRAM, if one is there: its
// node ID replaces any preset one, its file server and path become the
// pending download, and the record is erased so it is used once. A record
// naming a server no node can be (0, above 127, or the node ID the record
// gives us) is erased and otherwise ignored. Returns true when the record
// started a download; false without a record leaves SRAM untouched.
// Call once at reset, before can_start.
bool can_check_update();

// Opens the CAN interface and starts the node with the node ID chosen so
// far. Call once, after can_check_update, when the loader stays resident.
void can_start();

// One service pass of the node, ending with a 200 µs sleep. The serial
// loop calls it whenever no command byte waits. While a download is active
// it keeps passing and does not return until the download ends; a download
// that ends with a valid image starts it from inside.
void can_update();
