// The hand-off record an application leaves at the start of SRAM before it
// resets into the loader to have it download a new image over CAN; bl_sim
// plants one before the first boot (--handoff SERVER:OWN:PATH), so that
// path can be tried with no application.
#pragma once

#include <string>

#include "board/stm32_util.h"

namespace blsim {

// Parses SERVER:OWN:PATH (SERVER 1..127 the file server's node ID, OWN
// 0..127 the node ID the loader's node is to use, 0 to have one allocated,
// PATH 1..200 characters, everything after the second colon) into a record
// with the magic set. False with `error` when the text is no such record.
bool parse_handoff(const std::string& text, HandoffRecord& out, std::string& error);

// Writes `record` at kHandoffRecordAddress of the modelled SRAM at `sram`
// (the host pointer of that address).
void plant_handoff(const HandoffRecord& record, uint8_t* sram);

}  // namespace blsim
