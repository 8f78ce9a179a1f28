// The monotonic clock and sleeping, behind an interface so that tests can run the long waits
// of the device protocols (seconds to tens of seconds) on a fake clock in no real time.
#pragma once

#include <chrono>

namespace support {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
public:
    virtual ~Clock() = default;
    // A point on the monotonic clock; never goes back.
    virtual Instant now() = 0;
    // Blocks the calling thread for `duration`.
    virtual void sleep_for(Duration duration) = 0;
};

// The process clock: the steady clock unless a test has installed another.
Clock& clock();

// Installs `replacement` as the process clock (nullptr restores the steady clock). It must
// outlive every use; tests install it before the code under test starts any thread.
void set_clock(Clock* replacement);

} // namespace support
