// Terminal settings shared by the SLCAN transport and the SLCAN pty.
#pragma once

#include <cstdint>

namespace canlink {

// Sets fd's terminal raw 8-N-1 at `baud` bit/s: no echo, no CR/LF
// translation, no signals, no flow control, reads that never wait. The rate
// is asked for with BOTHER, so any rate the driver takes works; a pty or a
// USB adapter ignores it. False when fd is not a terminal.
bool make_raw_tty(int fd, uint32_t baud);

}  // namespace canlink
