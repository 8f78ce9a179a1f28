/*
 * Writes log records as plain lines to a file opened through the platform back end, and copies
 * error records to standard error. open checks the path, creates the parent directories and opens
 * the file, then hands the handle to a FileLogger, which closes it on destruction. log builds the
 * line outside the lock and does both writes under it.
 */
#include "support/file_logger.h"

#include "backends/log_file.h"

namespace support::log {
namespace {

// Red for errors, yellow for warnings, nothing for other levels.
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
    // A directory at the path is refused before any directory is created.
    if (std::filesystem::is_directory(path, ec))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(ec);
    auto file = detail::open_log_file(path);
    if (!file)
        return std::unexpected(file.error());
    return std::unique_ptr<FileLogger>(new FileLogger(*file));
}

FileLogger::FileLogger(std::intptr_t file)
    : file_(file), colour_stderr_(detail::standard_error_is_terminal()) {}

FileLogger::~FileLogger() { detail::close_log_file(file_); }

void FileLogger::log(const Record& record) noexcept {
    try {
        std::string line = format_line(record);
        // The lock keeps one record's file and standard error writes from interleaving with those
        // of another thread.
        std::lock_guard lock(mutex_);
        detail::write_log_file(file_, line);
        if (record.level == Level::Error) {
            if (colour_stderr_) {
                std::string coloured = std::string(colour_of(record.level)) + line;
                // The reset goes before the trailing newline, so the colour ends on the line
                // itself: "\x1b[31m...\x1b[0m\n".
                coloured.insert(coloured.size() - 1, "\x1b[0m");
                detail::write_standard_error(coloured);
            } else {
                detail::write_standard_error(line);
            }
        }
    } catch (...) {
        // Out of memory while building the line: the record is lost, the caller goes on.
    }
}

} // namespace support::log
