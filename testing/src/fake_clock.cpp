#include "testing/fake_clock.h"

namespace testing_support {

support::Instant FakeClock::now() {
    std::lock_guard lock(mutex_);
    // Start well away from the epoch so that differences never go negative.
    return support::Instant(std::chrono::hours(1) + elapsed_);
}

void FakeClock::sleep_for(support::Duration duration) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    elapsed_ += duration;
}

void FakeClock::advance(support::Duration duration) {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
}

std::vector<support::Duration> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

support::Duration FakeClock::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

} // namespace testing_support
