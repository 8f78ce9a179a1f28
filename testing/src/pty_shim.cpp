// The functions this file defines with C linkage replace the C library's for the whole test
// executable (see testing/pty.h). They must work at any time, from any thread, before main
// and during exit, and must never call the functions they replace.
#include "testing/pty.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace testing_support {
namespace {

// modem_bits holds the TIOCM_* bits that tests set through ioctl. hung_up is set by a B0 speed and
// never cleared here; a new registration resets it.
struct PtyLines {
    int modem_bits = 0;
    bool hung_up = false;
};

// Function-local statics: the replaced functions can run before this file's static
// initialisers would have.
std::mutex& registry_mutex() {
    // Guards the registry and is shared by every function here and the PtyPair members.
    static std::mutex mutex;
    return mutex;
}

std::map<unsigned long, PtyLines>& registry() {
    // Keyed by the pty's device number (st_rdev), which is how a descriptor or path is matched to
    // a registered pty.
    static std::map<unsigned long, PtyLines> ptys;
    return ptys;
}

// Most calls in the process are about other files; they pass without a lock or an fstat.
std::atomic<int> registered{0};

// Returns at once when nothing is registered. fstat is a raw system call, so no C library wrapper
// runs. Only character devices are looked up in the registry.
std::optional<unsigned long> registered_device_of_fd(int fd) {
    if (registered.load(std::memory_order_acquire) == 0)
        return std::nullopt;
    struct ::stat status {};
    if (syscall(SYS_fstat, fd, &status) != 0 || !S_ISCHR(status.st_mode))
        return std::nullopt;
    std::lock_guard lock(registry_mutex());
    if (!registry().contains(status.st_rdev))
        return std::nullopt;
    return status.st_rdev;
}

// "/sys/class/tty/pts/<n>" (or a path below it) of a registered pty: its pty number.
std::optional<unsigned> registered_pty_of_sysfs_path(const char* path) {
    // For example, "/sys/class/tty/pts/3" and "/sys/class/tty/pts/3/dev" yield 3 if /dev/pts/3 is
    // registered. "/sys/class/tty/pts/3x" and the bare prefix yield nothing.
    constexpr char prefix[] = "/sys/class/tty/pts/";
    if (path == nullptr || registered.load(std::memory_order_acquire) == 0 ||
        std::strncmp(path, prefix, sizeof prefix - 1) != 0)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long number = std::strtoul(path + sizeof prefix - 1, &end, 10);
    if (end == path + sizeof prefix - 1 || (*end != '\0' && *end != '/'))
        return std::nullopt;
    struct ::stat status {};
    char device_path[64];
    std::snprintf(device_path, sizeof device_path, "/dev/pts/%lu", number);
    if (syscall(SYS_newfstatat, AT_FDCWD, device_path, &status, 0) != 0)
        return std::nullopt;
    std::lock_guard lock(registry_mutex());
    if (!registry().contains(status.st_rdev))
        return std::nullopt;
    return static_cast<unsigned>(number);
}

// A device that is not registered is skipped silently, and the change runs under the registry
// lock.
template <typename Change>
void change_lines(unsigned long device, Change change) {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(device);
    if (it != registry().end())
        change(it->second);
}

// On a real serial port the speed code B0 hangs the line up.
void note_speed(unsigned long device, tcflag_t cflag) {
    // B0 drops DTR and RTS and marks the line hung up. Any other speed leaves the lines as they
    // were.
    if ((cflag & CBAUD) == B0)
        change_lines(device, [](PtyLines& lines) {
            lines.modem_bits &= ~(TIOCM_DTR | TIOCM_RTS);
            lines.hung_up = true;
        });
}

// Returns a copy, so callers read it after the lock is released.
std::optional<PtyLines> lines_of(unsigned long device) {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(device);
    if (it == registry().end())
        return std::nullopt;
    return it->second;
}

// A registered pty's sysfs path is reported as a symlink with every other field zero, so callers
// go on to call readlink. Other paths get plain lstat behaviour through a raw system call.
int stat_without_following(const char* path, struct ::stat* status) {
    if (auto pty = registered_pty_of_sysfs_path(path)) {
        *status = {};
        status->st_mode = S_IFLNK | 0777;
        return 0;
    }
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW));
}

} // namespace

// The peer holds the master side. Every failure closes whatever was already opened before
// throwing.
PtyPair::PtyPair() {
    peer_fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (peer_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "posix_openpt");
    char name[64];
    if (grantpt(peer_fd_) != 0 || unlockpt(peer_fd_) != 0 ||
        ptsname_r(peer_fd_, name, sizeof name) != 0) {
        const int error = errno;
        ::close(peer_fd_);
        throw std::system_error(error, std::generic_category(), "pty setup");
    }
    port_name_ = name;
    // Held open so that the pty stays as it is while the back end opens and closes it.
    host_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct ::stat status {};
    if (host_fd_ < 0 || ::fstat(host_fd_, &status) != 0) {
        const int error = errno;
        ::close(peer_fd_);
        if (host_fd_ >= 0)
            ::close(host_fd_);
        throw std::system_error(error, std::generic_category(), "pty open");
    }
    // Registration comes only after every point that can fail, so a throw never leaves an entry
    // behind. Re-registering a device number resets its lines.
    device_ = status.st_rdev;
    std::lock_guard lock(registry_mutex());
    registry()[device_] = PtyLines{};
    registered.fetch_add(1, std::memory_order_release);
}

// The entry and the counter change together under the lock.
PtyPair::~PtyPair() {
    {
        std::lock_guard lock(registry_mutex());
        registry().erase(device_);
        registered.fetch_sub(1, std::memory_order_release);
    }
    ::close(host_fd_);
    if (peer_fd_ >= 0)
        ::close(peer_fd_);
}

// Blocks until everything is written. It retries on EINTR and throws on any other error.
void PtyPair::peer_write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(peer_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "pty peer write");
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

// Each poll waits the full timeout, so bytes that trickle in can stretch the total wait. Reads are
// capped at the remaining count, so no more than count bytes are ever returned. On a timeout, end
// of file or error it returns what it has so far.
std::vector<std::uint8_t> PtyPair::peer_read(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < count) {
        pollfd ready{peer_fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(peer_fd_, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Makes one read after one successful poll, returning up to max bytes, or nothing on timeout or
// error.
std::vector<std::uint8_t> PtyPair::peer_read_some(std::size_t max,
                                                  std::chrono::milliseconds timeout) {
    pollfd ready{peer_fd_, POLLIN, 0};
    int polled = 0;
    do
        polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    while (polled < 0 && errno == EINTR);
    if (polled <= 0)
        return {};
    std::vector<std::uint8_t> bytes(max);
    const ssize_t n = ::read(peer_fd_, bytes.data(), max);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Setting -1 lets the destructor and repeated calls skip the close.
void PtyPair::close_peer() {
    if (peer_fd_ >= 0)
        ::close(peer_fd_);
    peer_fd_ = -1;
}

// An unregistered device reads as false, as do rts and hung_up.
bool PtyPair::dtr() const {
    auto lines = lines_of(device_);
    return lines && (lines->modem_bits & TIOCM_DTR) != 0;
}

bool PtyPair::rts() const {
    auto lines = lines_of(device_);
    return lines && (lines->modem_bits & TIOCM_RTS) != 0;
}

bool PtyPair::hung_up() const {
    auto lines = lines_of(device_);
    return lines && lines->hung_up;
}

} // namespace testing_support

using testing_support::change_lines;
using testing_support::note_speed;
using testing_support::PtyLines;
using testing_support::registered_device_of_fd;
using testing_support::registered_pty_of_sysfs_path;

extern "C" {

// For a registered pty, modem-line requests are answered from the registry and return 0 without
// reaching the kernel. Termios-setting requests record the speed and then go on to the real system
// call.
int ioctl(int fd, unsigned long request, ...) {
    // As the C library's own wrapper does: every request's argument travels as a pointer.
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);

    if (auto device = registered_device_of_fd(fd)) {
        const int* bits = static_cast<const int*>(argument);
        switch (request) {
        case TIOCMGET: {
            auto lines = testing_support::lines_of(*device);
            *static_cast<int*>(argument) = lines ? lines->modem_bits : 0;
            return 0;
        }
        case TIOCMBIS:
            change_lines(*device, [bits](PtyLines& lines) { lines.modem_bits |= *bits; });
            return 0;
        case TIOCMBIC:
            change_lines(*device, [bits](PtyLines& lines) { lines.modem_bits &= ~*bits; });
            return 0;
        case TIOCMSET:
            change_lines(*device, [bits](PtyLines& lines) { lines.modem_bits = *bits; });
            return 0;
        case TCSETS:
        case TCSETSW:
        case TCSETSF:
            // The speed is noted before the system call, whether or not that call then succeeds.
            note_speed(*device, static_cast<const struct termios*>(argument)->c_cflag);
            break;
        case TCSETS2:
        case TCSETSW2:
        case TCSETSF2:
            note_speed(*device, static_cast<const ::termios2*>(argument)->c_cflag);
            break;
        default:
            break;
        }
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

// The C library sets termios without going through ioctl, so its entry is replaced too.
int tcsetattr(int fd, int optional_actions, const struct ::termios* settings) {
    using Real = int (*)(int, int, const struct ::termios*);
    // RTLD_NEXT finds the definition after this one, and the lookup runs once. If none is found,
    // the call fails with ENOSYS.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd, optional_actions, settings);
    // The speed is noted only after the real call succeeds.
    if (result == 0 && settings != nullptr)
        if (auto device = registered_device_of_fd(fd))
            note_speed(*device, settings->c_cflag);
    return result;
}

int lstat(const char* path, struct ::stat* status) {
    return testing_support::stat_without_following(path, status);
}

// The entry that libraries built against older C library headers call for lstat.
int __lxstat(int, const char* path, struct ::stat* status) {
    return testing_support::stat_without_following(path, status);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    // readlink does not add a terminating NUL, and the target is cut to size. For example, pty 3
    // with size 10 copies "../../devi" and returns 10.
    if (auto pty = registered_pty_of_sysfs_path(path)) {
        char target[64];
        const int length =
            std::snprintf(target, sizeof target, "../../devices/virtual/tty/pts%u", *pty);
        const size_t copied = std::min(size, static_cast<size_t>(length));
        std::memcpy(buffer, target, copied);
        return static_cast<ssize_t>(copied);
    }
    return syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size);
}

} // extern "C"
