#include "log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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

} // namespace

std::expected<LogFileHandle, std::error_code> open_log_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return fd;
}

void write_log_file(LogFileHandle file, std::string_view data) noexcept {
    write_all(static_cast<int>(file), data);
}

void close_log_file(LogFileHandle file) noexcept { ::close(static_cast<int>(file)); }

void write_standard_error(std::string_view data) noexcept { write_all(STDERR_FILENO, data); }

bool standard_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

} // namespace support::log::detail
