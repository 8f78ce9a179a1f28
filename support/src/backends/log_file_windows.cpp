#include "log_file.h"

#include <windows.h>

#include <algorithm>
#include <limits>

namespace support::log::detail {
namespace {

// One WriteFile per record keeps a record whole in the file for readers; a short write (a full
// disk) is continued as far as the system takes it.
void write_all(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        const auto size = static_cast<DWORD>(
            std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!WriteFile(handle, data.data(), size, &written, nullptr) || written == 0)
            return;
        data.remove_prefix(written);
    }
}

} // namespace

std::expected<LogFileHandle, std::error_code> open_log_file(const std::filesystem::path& path) {
    // All three kinds of sharing: the user can open, copy or delete the log while we run.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    return reinterpret_cast<LogFileHandle>(handle);
}

void write_log_file(LogFileHandle file, std::string_view data) noexcept {
    write_all(reinterpret_cast<HANDLE>(file), data);
}

void close_log_file(LogFileHandle file) noexcept { CloseHandle(reinterpret_cast<HANDLE>(file)); }

void write_standard_error(std::string_view data) noexcept {
    // A windowed program usually has no standard error; then the copy goes nowhere.
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        write_all(handle, data);
}

// A console shows escape sequences as text unless asked otherwise, so the copy stays plain.
bool standard_error_is_terminal() noexcept { return false; }

} // namespace support::log::detail
