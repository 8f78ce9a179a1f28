/*
 * Models the serial line between the host and the synth's current peer. Host writes are logged and
 * handed to the peer at once. The peer's replies wait in its output queue with due times and can
 * be read only once due. Waits go through pace, which advances a FakeClock when one is installed
 * and sleeps otherwise. One mutex guards the peer, the write log, the write limit and the
 * disconnect flag.
 */
#include "testing/simulated_serial_device.h"

#include <algorithm>
#include <cerrno>

#include "testing/fake_clock.h"

namespace testing_support {

// Unsent replies of the old peer are dropped so they cannot reach the next one; start is then
// called on the new peer.
void SimulatedSerialDevice::set_peer(SerialPeer* peer) {
    std::lock_guard lock(mutex_);
    if (peer_)
        peer_->output().clear();
    peer_ = peer;
    if (peer_)
        peer_->start();
}

SerialPeer* SimulatedSerialDevice::peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

std::expected<std::size_t, support::OsError>
SimulatedSerialDevice::write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (disconnected_locked())
        return std::unexpected(support::OsError::from_errno(EIO));
    // accept_limit_ caps the bytes taken per write: a limit of 16 with 40 bytes takes, logs and
    // delivers 16, and the caller sees 16.
    std::size_t taken = std::min(bytes.size(), accept_limit_.value_or(bytes.size()));
    std::span<const std::uint8_t> accepted = bytes.first(taken);
    host_writes_.emplace_back(accepted.begin(), accepted.end());
    if (peer_)
        peer_->receive(accepted);
    return taken;
}

std::expected<std::size_t, support::OsError>
SimulatedSerialDevice::read(std::span<std::uint8_t> buffer, support::Duration timeout) {
    support::Instant start = support::clock().now();
    // At most two passes. The first either returns what is due or works out a wait until the next
    // due reply or the deadline, whichever is sooner. After that wait, the second pass returns
    // what is due or 0. With a 100 ms timeout and a reply due in 30 ms, it waits 30 ms and returns
    // the reply; with the reply due in 150 ms, it waits 100 ms and returns 0.
    for (bool waited = false;; waited = true) {
        support::Duration wait{};
        {
            std::lock_guard lock(mutex_);
            if (disconnected_locked())
                return std::unexpected(support::OsError::from_errno(EIO));
            if (peer_) {
                std::vector<std::uint8_t> due =
                    peer_->output().take_due(support::clock().now(), buffer.size());
                if (!due.empty()) {
                    std::copy(due.begin(), due.end(), buffer.begin());
                    return due.size();
                }
            }
            if (waited)
                return 0;
            support::Instant deadline = start + timeout;
            std::optional<support::Instant> next =
                peer_ ? peer_->output().next_due() : std::nullopt;
            support::Instant until = next && *next < deadline ? *next : deadline;
            wait = std::max(support::Duration{}, until - support::clock().now());
        }
        // Pacing happens with the lock released.
        pace(wait);
    }
}

void SimulatedSerialDevice::pace(support::Duration duration) {
    // With a fake clock, time jumps at once by the whole duration.
    if (auto* fake = dynamic_cast<FakeClock*>(&support::clock()))
        fake->advance(duration);
    else
        support::clock().sleep_for(duration);
}

void SimulatedSerialDevice::purge() {
    std::lock_guard lock(mutex_);
    if (peer_) {
        // Only what has already arrived is purged; answers still on their way arrive later.
        support::Instant now = support::clock().now();
        peer_->output().take_due(now);
    }
}

std::vector<std::uint8_t> SimulatedSerialDevice::take_due(support::Instant now) {
    std::lock_guard lock(mutex_);
    if (!peer_)
        return {};
    return peer_->output().take_due(now);
}

std::optional<support::Instant> SimulatedSerialDevice::next_due() const {
    std::lock_guard lock(mutex_);
    return peer_ ? peer_->output().next_due() : std::nullopt;
}

// nullopt removes the limit.
void SimulatedSerialDevice::accept_at_most(std::optional<std::size_t> bytes_per_write) {
    std::lock_guard lock(mutex_);
    accept_limit_ = bytes_per_write;
}

void SimulatedSerialDevice::disconnect() {
    std::lock_guard lock(mutex_);
    disconnected_ = true;
}

bool SimulatedSerialDevice::disconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_locked();
}

std::vector<std::vector<std::uint8_t>> SimulatedSerialDevice::host_writes() const {
    std::lock_guard lock(mutex_);
    return host_writes_;
}

} // namespace testing_support
