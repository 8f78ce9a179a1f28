// A monotonic clock that moves only when told to or when someone sleeps on it, so that waits of
// seconds run in no real time. Sleeping advances the clock by the duration at once.
#pragma once

#include <mutex>
#include <vector>

#include "support/clock.h"

namespace testing_support {

class FakeClock final : public support::Clock {
public:
    support::Instant now() override;
    void sleep_for(support::Duration duration) override;

    void advance(support::Duration duration);
    // Every sleep requested so far, in order.
    std::vector<support::Duration> sleeps() const;
    support::Duration elapsed() const;

private:
    mutable std::mutex mutex_;
    support::Duration elapsed_{0};
    std::vector<support::Duration> sleeps_;
};

// Installs a FakeClock as the process clock for the lifetime of the guard.
class ScopedFakeClock {
public:
    ScopedFakeClock() { support::set_clock(&clock_); }
    ~ScopedFakeClock() { support::set_clock(nullptr); }
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    FakeClock& operator*() { return clock_; }
    FakeClock* operator->() { return &clock_; }

private:
    FakeClock clock_;
};

} // namespace testing_support
