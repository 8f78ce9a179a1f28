/*
 * Moves the calling thread into a new network namespace with loopback up. If a plain unshare is
 * refused, it creates a user namespace as well and maps the caller's own uid and gid. It returns
 * false on the first step that fails.
 */
#include "testing/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace testing_support {
namespace {

// Succeeds only if a single write call writes the whole text; a short write counts as failure.
bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A new network namespace has a loopback interface that is down.
bool bring_up_loopback() {
    // Reads the current flags and sets them back with IFF_UP added, so the other flags are kept.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

} // namespace

bool enter_private_network() {
    // The ids are read before entering the user namespace. Until the maps are written, they would
    // read as the overflow id there. setgroups must be denied before gid_map can be written
    // without privilege.
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::string uid = std::to_string(::geteuid());
        const std::string gid = std::to_string(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        // The caller keeps its own ids, so its files stay its own.
        if (!write_file("/proc/self/uid_map", uid + " " + uid + " 1\n") ||
            !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/gid_map", gid + " " + gid + " 1\n"))
            return false;
    }
    return bring_up_loopback();
}

} // namespace testing_support
