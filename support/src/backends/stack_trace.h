// The platform's stack-trace facility, as the fatal-error hook uses it: capture the calling
// thread's return addresses now, turn them into text later.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace support::detail {

// The return addresses of the calling thread's frames, innermost first, leaving out the
// `skip` innermost frames of the caller (this function itself is never included). Empty when
// nothing can be captured.
std::vector<void*> capture_stack(std::size_t skip, std::size_t max_depth) noexcept;

// The frames as multi-line text, one frame per line, with function names where the platform
// can resolve them. May throw std::bad_alloc.
std::string describe_stack(std::span<void* const> frames);

} // namespace support::detail
