// The file logger: one record per line, "LEVEL [module path] message\n", written the moment
// it is logged. ERROR records go to standard error as well.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "support/log.h"

namespace support::log {

// Builds the line a record becomes: no time stamp, no thread, no source location; a message
// with line feeds is kept as it is.
std::string format_line(const Record& record);

class FileLogger final : public Logger {
public:
    // What open() fails with when another process holds the file (another instance of the
    // program writes it); the file is then left exactly as it is.
    static constexpr std::errc HELD_ELSEWHERE = std::errc::resource_unavailable_try_again;

    // Creates the file's folder with its parents, creates the file when missing, takes its
    // lock for as long as the logger lives and only then empties it. A path that names an
    // existing folder is refused before anything is touched.
    static std::expected<std::unique_ptr<FileLogger>, std::error_code>
    open(const std::filesystem::path& path);

    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    void log(const Record& record) noexcept override;

private:
    explicit FileLogger(std::intptr_t file);

    // A descriptor on Linux, a handle on Windows.
    std::intptr_t file_;
    bool colour_stderr_;
    // One write per record under this lock keeps lines of different threads apart.
    std::mutex mutex_;
};

} // namespace support::log
