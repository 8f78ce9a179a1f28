// What support keeps for each thread: the name the hook reports it under and the fatal error
// it raised last and has not reported yet. One back end per system keeps it.
#pragma once

#include <optional>
#include <string>

#include "support/fatal.h"

namespace support::detail {

struct ThreadRecord {
    std::optional<std::string> name;
    // When an exception leaves a noexcept function, std::terminate runs without an active
    // exception to look at; this keeps the message and place of the error that got there.
    std::optional<FatalError> unreported;
};

// The calling thread's record, made on first use and released when the thread ends.
ThreadRecord& this_thread_record();

} // namespace support::detail
