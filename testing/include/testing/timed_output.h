// The bytes a simulated device has yet to send, each due at a point on the process clock, so
// that a slow answer costs virtual time on the fake clock and real time on a pseudo-terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "support/clock.h"

namespace testing_support {

class TimedOutput {
public:
    // Queues `bytes` to become readable `delay` from now, but never before a byte queued earlier:
    // a device answers in order.
    void send(std::span<const std::uint8_t> bytes, support::Duration delay = {});
    void send(std::uint8_t byte, support::Duration delay = {});

    // Takes up to `max` bytes that are due at `now`, oldest first.
    std::vector<std::uint8_t> take_due(support::Instant now, std::size_t max = SIZE_MAX);
    // When the oldest queued byte becomes due; nothing when the queue is empty.
    std::optional<support::Instant> next_due() const;
    bool empty() const { return queue_.empty(); }
    void clear() { queue_.clear(); }

private:
    struct Pending {
        support::Instant due;
        std::uint8_t byte;
    };
    std::deque<Pending> queue_;
};

} // namespace testing_support
