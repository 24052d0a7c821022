/*
 * Runs host programs as child processes and reads back what they wrote. A test spawns a child with
 * its output sent to files, collects it once with exit_status or stop, and then picks the files
 * apart with the text, line and JSON helpers.
 */
#include "host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace testsupport {

namespace {
constexpr size_t kPathText = 4096;
constexpr mode_t kFileMode = 0644;
constexpr int kExecFailed = 127;
constexpr int kSignalBase = 128;
}  // namespace

std::string build_dir() {
    char path[kPathText];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, hence the byte kept free above; a failed call leaves an empty
    // path.
    path[n > 0 ? n : 0] = 0;
    const std::string s = path;
    return s.substr(0, s.rfind('/'));
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string json_field(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // Skips the key, its two quotes and the colon: in {"a":12} the match at 1 moves to 5, the
    // digit 1.
    at += key.size() + 3;
    const size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!out.empty()) dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode), STDOUT_FILENO);
    dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode), STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(kExecFailed);
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status);
}

int stop(pid_t pid) {
    kill(pid, SIGTERM);
    return exit_status(pid);
}

}  // namespace testsupport
