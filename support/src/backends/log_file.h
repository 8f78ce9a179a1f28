// The log file and standard error as the file logger writes them, one back end per system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace support::log::detail {

// An open log file: a descriptor on Linux, a handle on Windows.
using LogFileHandle = std::intptr_t;

// Creates the file when missing, for writing, shared so that other programs can read, write or
// delete it while this one runs. A regular file is locked for this process (exclusively,
// without waiting) before it is emptied: when another process holds that lock, another
// instance writes the file, and the open fails with FileLogger::HELD_ELSEWHERE leaving the file
// exactly as it is. A device such as /dev/null is neither locked nor emptied.
std::expected<LogFileHandle, std::error_code> open_log_file(const std::filesystem::path& path);

// Writes all of `data`; what cannot be written is lost, and the caller never fails.
void write_log_file(LogFileHandle file, std::string_view data) noexcept;
void close_log_file(LogFileHandle file) noexcept;

void write_standard_error(std::string_view data) noexcept;
// Whether colours may be written to standard error.
bool standard_error_is_terminal() noexcept;

} // namespace support::log::detail
