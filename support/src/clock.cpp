/*
 * Holds the process-wide clock behind an atomic pointer that starts at the steady clock, so
 * another clock can be swapped in while other threads read it.
 */
#include "support/clock.h"

#include <atomic>
#include <thread>

namespace support {
namespace {

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

SteadyClock steady;
std::atomic<Clock*> current{&steady};

} // namespace

Clock& clock() { return *current.load(std::memory_order_acquire); }

// A null pointer restores the steady clock; any other clock must outlive its time as the current
// one.
void set_clock(Clock* replacement) {
    current.store(replacement ? replacement : &steady, std::memory_order_release);
}

} // namespace support
