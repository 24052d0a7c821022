// A pseudo-terminal offered to host programs through a symlink, as the
// modelled board offers its serial port and its CAN adapter.
#pragma once

#include <cstdint>
#include <string>

namespace canlink {

struct LinkedPty {
    int master = -1;         // ours, non-blocking
    int slave = -1;          // kept open so the master never sees a hang-up
    std::string slave_name;  // /dev/pts/N
};

// Opens a pty pair, sets the slave raw 8-N-1 at `baud` before the symlink
// exists (no host ever sees a cooked terminal that echoes or translates),
// and points `link_path` at the slave. An existing symlink at link_path is
// replaced; any other file there is left alone and refused. On failure
// returns false with `error` set; descriptors opened so far are in `out`
// for the caller to close.
bool open_linked_pty(const std::string& link_path, uint32_t baud, LinkedPty& out, std::string& error);

}  // namespace canlink
