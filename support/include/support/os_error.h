// An operating system error as the program reports it: code, kind and the system's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

struct OsError {
    // What `code` counts in: errno values, or (on Windows only) the system's own error codes
    // as GetLastError returns them. The two overlap, so a code means nothing without it.
    enum class Source : std::uint8_t { Errno, Windows };

    int code = 0;
    std::string message;
    Source source = Source::Errno;

    // From an errno value, with the C library's message text.
    static OsError from_errno(int code);

    // A coarse classification of the code ("NotFound", "TimedOut", "BrokenPipe", ...).
    std::string_view kind() const;

    // Os { code: 5, kind: Other, message: "Input/output error" }
    std::string debug_text() const;

    bool operator==(const OsError&) const = default;
};

} // namespace support
