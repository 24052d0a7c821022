// What Ctrl-C tells the user: a tool keeps one line up to date on the state
// the device may be in; SIGINT or SIGTERM then print
// "PROGRAM: interrupted; STATE" on a line of its own and end the program
// with kExitInterrupted. Safe to call from the signal handler's point of
// view: the handler reads one of two fixed buffers, never the one being
// written.
#pragma once

#include <string>

namespace cli {

// Installs the handler for SIGINT and SIGTERM. `program` must outlive the run.
void install_interrupt_note(const char* program, const std::string& initial_state);
// For a tool that winds down by itself (closes its device, prints its
// summary): the first SIGINT or SIGTERM only raises interrupt_requested();
// a second one prints the note and ends the program at once, as
// install_interrupt_note does.
void install_interrupt_flag(const char* program, const std::string& initial_state);
bool interrupt_requested();
// The state the interrupt line reports from now on (cut at 2 KiB).
void set_interrupt_state(const std::string& text);
// While a progress line is open (no newline yet), the interrupt line starts
// with one, so it never joins the progress line.
void set_progress_line_open(bool open);

}  // namespace cli
