// Where threads meet the operating system: one back end per system, each with this function.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "support/os_error.h"

namespace support {

// Starts a detached thread with a stack of `stack_size` bytes that runs `body` and then frees
// it. On success the thread owns `body` (it is left empty); on failure it stays with the caller.
std::expected<void, OsError> start_detached_thread(std::size_t stack_size,
                                                   std::unique_ptr<std::function<void()>>& body);

} // namespace support
