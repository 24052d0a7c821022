// bl_can: the command line on the system's buses (SLCAN serial devices and
// SocketCAN), with the real clock, the allocation table in the user's state
// directory, and Ctrl-C: the first one lets the run wind down (the adapter
// closed, what state the nodes may be in, the summary); a second one ends
// the program at once.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bl_can_cli.h"
#include "cli.h"
#include "interrupt_note.h"

namespace {

uint64_t steady_us() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

int main(int argc, char** argv) {
    bl_can::Environment env;
    env.open = bl_can::open_system_bus;
    env.now_us = steady_us;
    env.terminal = isatty(STDOUT_FILENO) == 1;
    env.set_state = cli::set_interrupt_state;
    env.interrupted = cli::interrupt_requested;
    env.default_alloc_table = bl_can::default_alloc_table_path();
    cli::install_interrupt_flag("bl_can", "no node was asked to update");
    return bl_can::run(argc, argv, env);
}
