// An operating system error as the program reports it: code, kind and the system's text.
#pragma once

#include <string>
#include <string_view>

namespace support {

struct OsError {
    int code = 0;
    std::string message;

    // From an errno value, with the system's message text.
    static OsError from_errno(int code);

    // A coarse classification of the code ("NotFound", "TimedOut", "BrokenPipe", ...).
    std::string_view kind() const;

    // Os { code: 5, kind: Other, message: "Input/output error" }
    std::string debug_text() const;

    bool operator==(const OsError&) const = default;
};

} // namespace support
