#include "testing/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace testing_support {
namespace {

// X servers put their sockets and lock files under /tmp whatever TMPDIR says, and every test
// on the machine must find the same claims.
std::string claim_path(int display) {
    return "/tmp/.orvane-x-display-" + std::to_string(display) + ".lock";
}
std::string socket_path(int display) { return "/tmp/.X11-unix/X" + std::to_string(display); }

// The descriptor that holds `display` for this process, or -1 when another holds it. The
// holder removes the file when it lets go, so the lock may land on a file that is no longer
// there: only a lock on the file that the path still names counts.
int claim(int display) {
    const std::string path = claim_path(display);
    for (;;) {
        // flock() needs no write access: claims of other users' tests are honoured too.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
}

void release(int display, int fd) {
    // Removed while still locked, so that a waiting claimant sees the file change under it.
    ::unlink(claim_path(display).c_str());
    ::close(fd);
}

// Whether a server takes connections at the display's file socket, the way a client in another
// network namespace reaches it.
bool answers(int display) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path(display).c_str());
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whether a server that was started with this number (and so wrote the X lock file) still runs:
// a desktop or a server of another tool that happens to sit in our range.
bool locked_by_a_live_server(int display) {
    std::ifstream lock("/tmp/.X" + std::to_string(display) + "-lock");
    pid_t pid = 0;
    if (!(lock >> pid) || pid <= 0)
        return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

Xvfb::~Xvfb() { stop(); }

void Xvfb::kill_now() {
    if (server_)
        server_->kill_now();
}

bool Xvfb::available() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (::access(((folder.empty() ? "." : folder) + "/Xvfb").c_str(), X_OK) == 0)
            return true;
    return false;
}

std::optional<std::string> Xvfb::start() {
    // A server that fails on a number that looked free fails for a reason of its own, most
    // likely on every number.
    constexpr int MAX_FAILED_STARTS = 3;
    int failed_starts = 0;
    failure_ = "no display number from " + std::to_string(FIRST_DISPLAY) + " to " +
               std::to_string(FIRST_DISPLAY + DISPLAYS - 1) + " is free";
    for (int display = FIRST_DISPLAY; display < FIRST_DISPLAY + DISPLAYS; ++display) {
        const int fd = claim(display);
        if (fd < 0)
            continue;
        if (answers(display) || locked_by_a_live_server(display)) {
            release(display, fd);
            continue;
        }
        display_ = display;
        claim_fd_ = fd;
        // The server replaces a socket file left by a server that was killed; -displayfd only
        // reports readiness here, the number is given. A desktop's server always has clients
        // (its window manager), so it never resets; one that resets whenever its last client
        // leaves refuses a program that looks at the display and connects again right after
        // (measured: about one connection in four on a busy machine).
        const std::string name = ":" + std::to_string(display);
        auto server = Daemon::start({
            .arguments = {"Xvfb", name, "-displayfd", "3", "-noreset", "-screen", "0", "800x600x24",
                          "-nolisten", "tcp"},
            .report_pipe = true,
        });
        if (!server) {
            failure_ = server.error();
            stop();
            return std::nullopt;
        }
        server_.emplace(std::move(*server));
        // The server writes the display number and a line feed once it accepts clients.
        if (server_->read_report(START_TIMEOUT) == std::to_string(display)) {
            failure_.clear();
            return name;
        }
        failure_ = "Xvfb " + name + " did not report that it accepts clients within " +
                   std::to_string(START_TIMEOUT.count()) + " s; it wrote: " + server_->output();
        stop();
        if (++failed_starts == MAX_FAILED_STARTS)
            return std::nullopt;
    }
    return std::nullopt;
}

void Xvfb::stop() {
    server_.reset();
    if (display_ < 0)
        return;
    // A server that was killed leaves its socket file behind; while the number is still ours,
    // nobody else can have made it.
    if (!answers(display_))
        ::unlink(socket_path(display_).c_str());
    release(display_, std::exchange(claim_fd_, -1));
    display_ = -1;
}

} // namespace testing_support
