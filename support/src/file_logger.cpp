#include "support/file_logger.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_lock.h"

namespace support::log {
namespace {

// Writes all of `data`, going on after partial writes and interruptions. A failure loses the
// rest of the record: logging must never fail its caller.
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

std::string_view colour_of(Level level) {
    switch (level) {
    case Level::Error:
        return "\x1b[31m";
    case Level::Warn:
        return "\x1b[33m";
    default:
        return "";
    }
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Opens the log, created when missing, and empties it only once this process holds its lock:
// a second instance must not cut the running one's log short.
std::expected<int, std::error_code> open_for_this_run(const std::filesystem::path& path) {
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
        auto locked = try_lock_file(fd);
        if (!locked)
            return fail(locked.error());
        if (*locked == FileLock::HeldElsewhere)
            return fail(std::make_error_code(FileLogger::HELD_ELSEWHERE));
        if (::ftruncate(fd, 0) != 0)
            return fail(last_error());
    }
    return fd;
}

} // namespace

std::string format_line(const Record& record) {
    std::string line;
    std::string_view module = record.module_path ? *record.module_path : "<unnamed>";
    line.reserve(record.message.size() + module.size() + 10);
    line.append(level_name(record.level));
    line.append(" [");
    line.append(module);
    line.append("] ");
    line.append(record.message);
    line.push_back('\n');
    return line;
}

std::expected<std::unique_ptr<FileLogger>, std::error_code>
FileLogger::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(ec);
    auto fd = open_for_this_run(path);
    if (!fd)
        return std::unexpected(fd.error());
    return std::unique_ptr<FileLogger>(new FileLogger(*fd));
}

FileLogger::FileLogger(int fd) : fd_(fd), colour_stderr_(::isatty(STDERR_FILENO) == 1) {}

FileLogger::~FileLogger() { ::close(fd_); }

void FileLogger::log(const Record& record) noexcept {
    try {
        std::string line = format_line(record);
        std::lock_guard lock(mutex_);
        write_all(fd_, line);
        if (record.level == Level::Error) {
            if (colour_stderr_) {
                std::string coloured = std::string(colour_of(record.level)) + line;
                coloured.insert(coloured.size() - 1, "\x1b[0m");
                write_all(STDERR_FILENO, coloured);
            } else {
                write_all(STDERR_FILENO, line);
            }
        }
    } catch (...) {
        // Out of memory while building the line: the record is lost, the caller goes on.
    }
}

} // namespace support::log
