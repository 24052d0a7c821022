// Pieces every host tool's command line needs: exit codes, an argument
// walker, number parsing, whole-file reading and the two kinds of error
// message. Plain host C++; no firmware or model code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// The exit codes every tool uses: done (or valid); failed or refused
// (including a file that cannot be read or written); a command line it
// could not understand; stopped by Ctrl-C (128 + SIGINT, as shells report).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// The release of the host tools, shown by --version.
constexpr const char kToolsVersion[] = "1.1.0";

// Walks argv[1..] once. next() takes the next argument; value() takes the
// one after it as the value of the option just taken, or returns null
// when the command line ends there. Never copies or changes argv.
class ArgCursor {
public:
    ArgCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool done() const { return at_ >= argc_; }
    std::string next() { return done() ? std::string() : std::string(argv_[at_++]); }
    const char* value() { return done() ? nullptr : argv_[at_++]; }

private:
    int argc_;
    char** argv_;
    int at_ = 1;
};

// The start of every tool's main, before it does anything else:
// - --help or -h anywhere prints `usage` to `out`, --version prints
//   "PROGRAM VERSION" to `out`; either ends the run with kExitOk (help wins
//   over every other complaint about the command line);
// - otherwise `parse` reads the command line and returns "" or its
//   complaint; a complaint is printed to `err` as "PROGRAM: COMPLAINT",
//   followed by the whole usage (usage_after_complaint) or a pointer to
//   --help, and ends the run with kExitUsage.
// Returns the exit code of a run that ends here, or nullopt to go on.
struct Tool {
    const char* program;
    std::string usage;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool usage_after_complaint = false;
};
std::optional<int> prologue(int argc, char** argv, const Tool& tool, const std::function<std::string()>& parse);

// Parses a whole unsigned number that a user typed: decimal (leading zeros
// are still decimal: "0131" is 131) or 0x-prefixed hexadecimal, at most
// `max`. False, with `out` unchanged, for anything else.
bool parse_number(const char* text, uint64_t max, uint64_t* out);

// Parses a whole unsigned number in `base` (0: decimal, or 0x hex, or a
// leading 0 for octal as strtoull reads it) of at most `max`. False, with
// `out` unchanged, for null, empty, signed, partly numeric or too large text.
bool parse_unsigned(const char* text, int base, uint64_t max, uint64_t* out);

// Reads all of `path` into `out`. False with `error` set to
// "cannot read PATH: <reason>" when it is missing, unreadable or a
// directory. An empty file is read as empty, not refused.
bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* error);

// Prints "PROGRAM: TEXT" to standard error and returns kExitFailure.
int fail(const char* program, const std::string& text);

}  // namespace cli
