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

std::error_code system_error(DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category());
}

// Where the instances' lock lies.
constexpr DWORD INSTANCE_LOCK_OFFSET_HIGH = 0x7FFFFFFF;
constexpr DWORD INSTANCE_LOCK_OFFSET_LOW = 0xFFFFFFFE;

} // namespace

std::expected<LogFileHandle, std::error_code> open_log_file(const std::filesystem::path& path) {
    // All three kinds of sharing: the user can open, copy or delete the log while we run. Not
    // emptied on open: a second instance must not cut the running one's log short.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(system_error(GetLastError()));
    auto fail = [handle](std::error_code error) {
        CloseHandle(handle);
        return std::unexpected(error);
    };
    // Only a file on a disk is one instance's own log; a device such as NUL keeps nothing.
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        // The instances' lock is one byte far past any log's end: Windows locks bind readers
        // too, and the records must stay readable.
        OVERLAPPED at{};
        at.Offset = INSTANCE_LOCK_OFFSET_LOW;
        at.OffsetHigh = INSTANCE_LOCK_OFFSET_HIGH;
        if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &at)) {
            const DWORD code = GetLastError();
            if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
                return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
            return fail(system_error(code));
        }
        if (!SetEndOfFile(handle))
            return fail(system_error(GetLastError()));
    }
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
