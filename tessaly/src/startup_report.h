// What start-up says to the user before the log file exists, and how it names the system's
// error when the log file cannot be opened.
#pragma once

#include <string_view>
#include <system_error>

#include "support/os_error.h"

namespace tessaly {

// Says `text` (one sentence) where the user can see it: on standard error, and on Windows also
// in a message box, since a windowed program there has no console. Returns once it is said.
void tell_user(std::string_view text);

// Why the local application data folder could not be found, in the words of this system
// ("HOME must be set to an absolute path").
std::string_view known_folder_hint();

// The file logger's error as the operating system's error, with the system's own text.
support::OsError os_error_of(std::error_code error);

} // namespace tessaly
