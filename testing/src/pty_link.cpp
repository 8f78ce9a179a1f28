/*
 * Opens a pseudo-terminal pair and exposes the slave's path for the code under test. A background
 * thread feeds bytes read from the master into the SimulatedSerialDevice and writes back the
 * device's answers once they are due. The destructor stops and joins that thread before closing
 * either descriptor.
 */
#include "testing/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace testing_support {
namespace {

// The longest the pump sleeps, so that it notices answers that become due and a stop request.
constexpr int POLL_SLICE_MS = 5;

// Must be called right after the failing call, before anything else can change errno.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " +
                             support::OsError::from_errno(errno).message);
}

// The master is non-blocking, so a full buffer gives EAGAIN. This waits up to one poll slice for
// room and tries again, and it retries on EINTR.
void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, POLL_SLICE_MS);
                continue;
            }
            return; // the client went away; its answers are lost as on a real line
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

// Any failing setup step throws.
PtyLink::PtyLink(SimulatedSerialDevice& device) : device_(device) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
        fail("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        fail("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0)
        fail("ptsname_r");
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0)
        fail("open pty slave");
    // Raw mode lets bytes pass unchanged in both directions. A non-blocking master keeps the pump
    // from stalling on a full buffer.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // The thread starts only after both descriptors are ready, because pump uses them at once.
    thread_ = std::thread([this] { pump(); });
}

// pump checks stopping_ once per loop and never sleeps longer than a slice, so the join returns
// promptly.
PtyLink::~PtyLink() {
    stopping_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
}

void PtyLink::pump() {
    std::vector<std::uint8_t> buffer(4096);
    while (!stopping_) {
        // The poll waits until the next answer is due, clamped to 0..5 ms. For example, due in 2
        // ms gives 2, overdue gives 0, and no answer due gives 5.
        int timeout = POLL_SLICE_MS;
        if (std::optional<support::Instant> next = device_.next_due()) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
                *next - support::clock().now());
            timeout = std::clamp(static_cast<int>(until.count()), 0, POLL_SLICE_MS);
        }
        pollfd in{master_, POLLIN, 0};
        int ready = ::poll(&in, 1, timeout);
        if (ready > 0 && (in.revents & POLLIN)) {
            ssize_t n = ::read(master_, buffer.data(), buffer.size());
            if (n > 0)
                (void)device_.write(
                    std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        }
        // Answers are sent on each pass, whether or not any input arrived.
        std::vector<std::uint8_t> due = device_.take_due(support::clock().now());
        if (!due.empty())
            write_all(master_, due);
    }
}

} // namespace testing_support
