#include <cerrno>
#include <sys/file.h>

#include "support/file_lock.h"

namespace support {

std::expected<FileLock, std::error_code> try_lock_file(int fd) {
    // flock, not fcntl: its lock belongs to the open file, not to the process, so it is not
    // dropped when some library closes another descriptor of the same file.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return FileLock::HeldElsewhere;
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return FileLock::Taken;
}

} // namespace support
