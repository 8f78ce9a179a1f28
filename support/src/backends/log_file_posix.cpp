#include "log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_logger.h"

namespace support::log::detail {
namespace {

// Goes on after partial writes and interruptions.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Whether this open file now holds the file's exclusive lock; false when another open file
// (another instance) holds it. flock, not fcntl: its lock belongs to the open file, not to the
// process, so it is not dropped when some library closes another descriptor of the same file.
std::expected<bool, std::error_code> lock_without_waiting(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return false;
        return std::unexpected(last_error());
    }
    return true;
}

} // namespace

std::expected<LogFileHandle, std::error_code> open_log_file(const std::filesystem::path& path) {
    // Not emptied on open: a second instance must not cut the running one's log short.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(last_error());
    auto fail = [fd](std::error_code error) {
        ::close(fd);
        return std::unexpected(error);
    };
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return fail(last_error());
    // Only a regular file is one instance's own log; a device such as /dev/null is shared by
    // every process and keeps no records to empty.
    if (S_ISREG(status.st_mode)) {
        auto locked = lock_without_waiting(fd);
        if (!locked)
            return fail(locked.error());
        if (!*locked)
            return fail(std::make_error_code(FileLogger::HELD_ELSEWHERE));
        if (::ftruncate(fd, 0) != 0)
            return fail(last_error());
    }
    return fd;
}

void write_log_file(LogFileHandle file, std::string_view data) noexcept {
    write_all(static_cast<int>(file), data);
}

void close_log_file(LogFileHandle file) noexcept { ::close(static_cast<int>(file)); }

void write_standard_error(std::string_view data) noexcept { write_all(STDERR_FILENO, data); }

bool standard_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

} // namespace support::log::detail
