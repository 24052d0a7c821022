// bl_can: the command line on the system's buses (SLCAN serial devices and
// SocketCAN), with the real clock, and Ctrl-C saying what state the nodes
// may be in.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bl_can_cli.h"
#include "cli.h"

namespace {

constexpr size_t kStateText = 2048;

// Two buffers, so the handler never reads one that is being written.
char g_state[2][kStateText] = {{"no node was asked to update"}, {""}};
volatile std::sig_atomic_t g_state_at = 0;

void set_state(const std::string& text) {
    const int next = 1 - g_state_at;
    std::snprintf(g_state[next], kStateText, "%s", text.c_str());
    g_state_at = next;
}

void write_all(const char* text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, len);
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

void on_interrupt(int) {
    write_all("\nbl_can: interrupted; ");
    write_all(g_state[g_state_at]);
    write_all("\n");
    _exit(cli::kExitInterrupted);
}

uint64_t steady_us() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

int main(int argc, char** argv) {
    bl_can::Environment env;
    env.open = bl_can::open_system_bus;
    env.now_us = steady_us;
    env.terminal = isatty(STDOUT_FILENO) == 1;
    env.set_state = set_state;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return bl_can::run(argc, argv, env);
}
