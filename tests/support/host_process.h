// What tests of the host programs share: where the build put them, their
// output files, starting and stopping them as child processes, and the
// fields of their one-line JSON output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The folder of the running test program (the host build's top folder).
std::string build_dir();

std::string text_of(const std::string& path);
std::vector<std::string> lines_of(const std::string& path);

// The raw text of `key`'s value in a one-line JSON object (a quoted value
// with its quotes), or "" when the object has no such key.
std::string json_field(const std::string& json, const std::string& key);

// Starts args[0] with args as its argv, standard error into `err` and,
// unless `out` is empty, standard output into `out`. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err);
// Waits for the child: its exit status, or 128 + the signal that ended it.
int exit_status(pid_t pid);
// SIGTERM, then exit_status.
int stop(pid_t pid);

}  // namespace testsupport
