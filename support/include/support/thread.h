// Worker threads, and the names under which the fatal-error hook reports threads.
//
// A worker is detached at once and runs on a stack of its own (2 MiB). It is the outermost frame
// of its thread: a fatal error that ends the worker is handed to the hook there (see fatal.h) and
// ends only that thread. Workers have no name; the hook shows "<unnamed>" for them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/os_error.h"

namespace support {

// The fatal error of a thread that could not start a worker it cannot go on without.
inline constexpr std::string_view SPAWN_FAILED_MESSAGE = "failed to spawn thread";

// Names the current thread for the hook's record; threads without a name show "<unnamed>".
void set_current_thread_name(std::string name);
std::optional<std::string> current_thread_name();

// Starts a worker that runs `body`. Fails with the operating system's error when the thread
// cannot be started; `body` is then dropped without running.
std::expected<void, OsError> spawn_worker(std::function<void()> body);

// Starts a worker the caller cannot go on without: when the thread cannot be started, the
// calling thread ends with the fatal error "failed to spawn thread: <the error's debug text>".
void spawn_required_worker(std::function<void()> body);

} // namespace support
