// The synthesizer's end of the USB serial port: a byte pipe to whichever firmware answers on it
// now (a SerialPeer), plus the faults that belong to the link itself rather than to a protocol:
// writes taken only in part, and a disconnect after which every read and write fails.
//
// The host side (write, read, purge) is what a serial back end calls. Waits run on the process
// clock: a read waits once, until the next answer is due or its timeout has passed, so on the
// fake clock a 20-second erase costs no real time. Those waits are the device's pace, not
// sleeps of the code under test: on a FakeClock they move time without appearing in its
// sleeps(). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/os_error.h"
#include "testing/serial_peer.h"

namespace testing_support {

class SimulatedSerialDevice {
public:
    // The firmware that answers from now on, started at once; nullptr makes the port silent.
    // The peer must outlive its time on the port. Output still queued from the previous peer
    // is dropped: that firmware is gone.
    void set_peer(SerialPeer* peer);
    SerialPeer* peer() const;

    // Host side. Takes the host's bytes and returns how many were taken (all of them unless
    // accept_at_most() limits it), or EIO once disconnected.
    std::expected<std::size_t, support::OsError> write(std::span<const std::uint8_t> bytes);
    // Fills `buffer` with answers that are due, waiting up to `timeout` for the first one.
    // Returns the count, 0 when the timeout passed with nothing to read, or EIO once
    // disconnected.
    std::expected<std::size_t, support::OsError> read(std::span<std::uint8_t> buffer,
                                                      support::Duration timeout);
    // Drops every answer not yet read.
    void purge();

    // For a pump that serves the device in real time (PtyLink): answers due at `now`, and when
    // the next one will be.
    std::vector<std::uint8_t> take_due(support::Instant now);
    std::optional<support::Instant> next_due() const;

    // Link faults.
    void accept_at_most(std::optional<std::size_t> bytes_per_write);
    void disconnect();
    bool disconnected() const;

    // Runs `f` under the device's lock: the current peer, and whatever it writes to (the voice
    // processor's flash), change only under this lock.
    template <typename F>
    decltype(auto) locked(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)();
    }

    // Lets `duration` pass as the device's pace: a FakeClock is advanced (not slept on), any
    // other clock is slept on.
    static void pace(support::Duration duration);

    // Every write of the host, one entry per call, as taken.
    std::vector<std::vector<std::uint8_t>> host_writes() const;

private:
    bool disconnected_locked() const { return disconnected_ || (peer_ && peer_->disconnected()); }

    mutable std::mutex mutex_;
    SerialPeer* peer_ = nullptr;
    std::optional<std::size_t> accept_limit_;
    bool disconnected_ = false;
    std::vector<std::vector<std::uint8_t>> host_writes_;
};

} // namespace testing_support
