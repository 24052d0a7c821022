// The allocator's table on disk, so that a unique ID keeps its node ID
// from one run of a tool to the next. One entry a line, as the key-value
// store of a UAVCAN allocator keeps it: the unique ID in 32 hex digits, a
// space, the node ID in decimal. Lines starting with '#' and blank lines
// are skipped. Saving writes a new file beside the old one and renames it
// over, so a run that dies midway leaves the old table whole.
#pragma once

#include <string>
#include <vector>

#include "node_id_allocator.h"

namespace uavcan_peers {

// Reads `path` into `entries` (allocated entries only). A missing file is
// an empty table; false with `error` for a file that cannot be read or a
// line that is not an entry (with its line number).
bool load_allocation_file(const std::string& path, std::vector<AllocationEntry>& entries, std::string& error);

// Writes the allocated (not static) entries of `table` to `path`, making
// its directory if needed. False with `error` when it cannot.
bool save_allocation_file(const std::string& path, const std::vector<AllocationEntry>& table, std::string& error);

}  // namespace uavcan_peers
