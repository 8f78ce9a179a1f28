// One updater per machine: two talking to one synthesizer would wreck its update, and they may
// run for different users (a `sudo` start beside a normal one), each with its own log file.
#pragma once

#include <cstdint>
#include <expected>

#include "support/os_error.h"

namespace tessaly {

enum class InstanceClaim : std::uint8_t { OnlyOne, AnotherRuns };

// Claims the machine-wide name of the updater for the rest of the process's life: the claim
// ends only with the process, however it ends, and programs it starts do not inherit it.
// AnotherRuns when another process, whoever started it, holds the name; the system's error
// when it cannot be told.
std::expected<InstanceClaim, support::OsError> claim_single_instance();

} // namespace tessaly
