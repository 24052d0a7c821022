#include "interrupt_note.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

constexpr size_t kStateText = 2048;

char g_state[2][kStateText] = {{""}, {""}};
volatile std::sig_atomic_t g_state_at = 0;
volatile std::sig_atomic_t g_line_open = 0;
volatile std::sig_atomic_t g_requested = 0;
const char* g_program = "";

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
    if (g_line_open) write_all("\n");
    write_all(g_program);
    write_all(": interrupted; ");
    write_all(g_state[g_state_at]);
    write_all("\n");
    _exit(kExitInterrupted);
}

void on_first_interrupt(int signal) {
    if (g_requested) on_interrupt(signal);
    g_requested = 1;
}

void install(const char* program, const std::string& initial_state, void (*handler)(int)) {
    g_program = program;
    set_interrupt_state(initial_state);
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void set_interrupt_state(const std::string& text) {
    const int next = 1 - g_state_at;
    std::snprintf(g_state[next], kStateText, "%s", text.c_str());
    // Switching last means that a signal during snprintf still prints the previous, complete text.
    g_state_at = next;
}

void set_progress_line_open(bool open) { g_line_open = open ? 1 : 0; }

void install_interrupt_note(const char* program, const std::string& initial_state) {
    install(program, initial_state, on_interrupt);
}

void install_interrupt_flag(const char* program, const std::string& initial_state) {
    install(program, initial_state, on_first_interrupt);
}

bool interrupt_requested() { return g_requested != 0; }

}  // namespace cli
