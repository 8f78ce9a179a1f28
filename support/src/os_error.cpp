#include "support/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/log.h"

namespace support {

OsError OsError::from_errno(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return OsError{code, text};
}

std::string_view OsError::kind() const {
    switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "NotFound";
    case EACCES:
    case EPERM:
        return "PermissionDenied";
    case EEXIST:
        return "AlreadyExists";
    case EINTR:
        return "Interrupted";
    case EAGAIN:
        return "WouldBlock";
    case ETIMEDOUT:
        return "TimedOut";
    case EPIPE:
        return "BrokenPipe";
    case EINVAL:
        return "InvalidInput";
    case EISDIR:
        return "IsADirectory";
    case ENOSPC:
        return "StorageFull";
    case EBADF:
    case EIO:
    default:
        return "Other";
    }
}

std::string OsError::debug_text() const {
    // The message is the system's or a library's text: escaped, it stays on its record's line.
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code, kind(),
                       log::escaped(message));
}

} // namespace support
