/*
 * Creates a pseudo-terminal pair, configures the slave, and publishes it under the symlink as the
 * last step. The first failure ends the function with a message, and the caller owns the
 * descriptors in out either way.
 */
#include "linked_pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tty.h"

namespace canlink {

namespace {

// Reads errno, so it must run before another call can overwrite it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool open_linked_pty(const std::string& link_path, uint32_t baud, LinkedPty& out, std::string& error) {
    out.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out.master < 0 || grantpt(out.master) != 0 || unlockpt(out.master) != 0) {
        error = sys_error("cannot open a pseudo-terminal");
        return false;
    }
    const char* name = ptsname(out.master);
    if (!name) {
        error = sys_error("cannot name the pseudo-terminal");
        return false;
    }
    out.slave_name = name;
    out.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out.slave < 0 || !make_raw_tty(out.slave, baud)) {
        error = sys_error("cannot set up " + out.slave_name);
        return false;
    }
    // Adds O_NONBLOCK to the current flags rather than replacing them.
    fcntl(out.master, F_SETFL, fcntl(out.master, F_GETFL) | O_NONBLOCK);

    struct stat st;
    // lstat looks at the link itself, so a dangling symlink is found and replaced too.
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = link_path + " exists and is not a symlink; not replacing it";
            return false;
        }
        ::unlink(link_path.c_str());
    }
    if (symlink(name, link_path.c_str()) != 0) {
        error = sys_error("cannot create the symlink " + link_path);
        return false;
    }
    return true;
}

}  // namespace canlink
