// The board's timeline as JSON lines: one object per event, with the
// virtual time in microseconds and the event's name first, then its fields.
#pragma once

#include <cstdio>
#include <string>

#include "machine.h"

namespace blsim {

// {"t_us":12,"event":"boot","cause":"power"}: quoted fields as JSON
// strings (escaped), the others as they are. No trailing newline.
std::string event_json(const sim::Event& e);

// Writes each event as one line to `out` and flushes, so a reader sees
// it at once. Never closes `out`.
void write_event_line(std::FILE* out, const sim::Event& e);

}  // namespace blsim
