// What every Win32 back end shares: text conversion between the program's UTF-8 and the
// system's UTF-16, and the system's error codes as OsError values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/os_error.h"

namespace support::win32 {

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD: the texts handed to the system are
// the program's own, and a replacement character makes a path fail to open rather than name
// another file.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view utf16);

// The system's error `code` (as GetLastError returns it) with the system's text for it.
OsError error(unsigned long code);
// The calling thread's last error.
OsError last_error();

// The coarse kind of a system error code, as OsError::kind() reports it.
std::string_view error_kind(unsigned long code);

} // namespace support::win32
