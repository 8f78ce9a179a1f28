/*
 * Queues outgoing bytes, each with the instant it may be delivered, and keeps them in send order.
 * A reader polls take_due with the current time and uses next_due to know when to poll again.
 */
#include "testing/timed_output.h"

#include <algorithm>

namespace testing_support {

void TimedOutput::send(std::span<const std::uint8_t> bytes, support::Duration delay) {
    support::Instant due = support::clock().now() + delay;
    // Raising due to the last queued byte's instant keeps the queue sorted, so a short delay sent
    // after a long one cannot overtake it and take_due may stop at the first byte not yet due.
    if (!queue_.empty())
        due = std::max(due, queue_.back().due);
    for (std::uint8_t byte : bytes)
        queue_.push_back(Pending{due, byte});
}

void TimedOutput::send(std::uint8_t byte, support::Duration delay) {
    send(std::span<const std::uint8_t>(&byte, 1), delay);
}

std::vector<std::uint8_t> TimedOutput::take_due(support::Instant now, std::size_t max) {
    std::vector<std::uint8_t> out;
    // max caps one batch; bytes that are due but left over stay for the next call.
    while (!queue_.empty() && out.size() < max && queue_.front().due <= now) {
        out.push_back(queue_.front().byte);
        queue_.pop_front();
    }
    return out;
}

std::optional<support::Instant> TimedOutput::next_due() const {
    if (queue_.empty())
        return std::nullopt;
    return queue_.front().due;
}

} // namespace testing_support
