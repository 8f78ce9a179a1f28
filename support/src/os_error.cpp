#include "support/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/log.h"

#ifdef _WIN32
#include "support/backends/win32.h"
#endif

namespace support {

OsError OsError::from_errno(int code) {
    char buffer[256];
#ifdef _WIN32
    if (strerror_s(buffer, sizeof buffer, code) != 0)
        buffer[0] = '\0';
    const char* text = buffer;
#else
    // The GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
#endif
    return OsError{code, text};
}

std::string_view OsError::kind() const {
#ifdef _WIN32
    if (source == Source::Windows)
        return win32::error_kind(static_cast<unsigned long>(code));
#endif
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
