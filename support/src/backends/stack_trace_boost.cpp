#include "stack_trace.h"

#include <algorithm>

#include <boost/stacktrace.hpp>

namespace support::detail {

std::vector<void*> capture_stack(std::size_t skip, std::size_t max_depth) noexcept {
    try {
        std::vector<void*> frames(max_depth);
        // One more to leave out this function's own frame.
        const std::size_t count =
            boost::stacktrace::safe_dump_to(skip + 1, frames.data(), frames.size() * sizeof(void*));
        frames.resize(std::min(count, frames.size()));
        // The dump ends with a null frame where the stack ended before `max_depth`.
        while (!frames.empty() && frames.back() == nullptr)
            frames.pop_back();
        return frames;
    } catch (...) {
        return {};
    }
}

std::string describe_stack(std::span<void* const> frames) {
    if (frames.empty())
        return {};
    const auto trace = boost::stacktrace::stacktrace::from_dump(frames.data(), frames.size_bytes());
    return boost::stacktrace::to_string(trace);
}

} // namespace support::detail
