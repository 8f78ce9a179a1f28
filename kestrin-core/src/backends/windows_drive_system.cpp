#include "kestrin_core/backends/windows_drive_system.h"

#include "kestrin_core/backends/windows_drive_strings.h"
#include "support/backends/win32.h"

// After our own headers: windows.h defines DRIVE_REMOVABLE as a macro.
#include <windows.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace kestrin_core {
namespace {

std::unexpected<FileError> file_error(FileError::Step step, DWORD code) {
    return std::unexpected(FileError{step, support::win32::error(code)});
}

// A handle that closes itself.
class File {
public:
    explicit File(HANDLE handle) : handle_(handle) {}
    ~File() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Opened with FILE_FLAG_OPEN_REPARSE_POINT, a link is the link itself, not what it names;
// what is open must be a plain file on a disk, and one that is written must have no second
// name through which other data would change. Returns the error that refuses it.
std::optional<support::OsError> refusal_of(HANDLE handle, bool only_name = false) {
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return support::win32::error(ERROR_CANT_ACCESS_FILE);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information))
        return support::win32::last_error();
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return support::win32::error(ERROR_CANT_ACCESS_FILE);
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return support::win32::error(ERROR_ACCESS_DENIED);
    if (only_name && information.nNumberOfLinks > 1)
        return support::OsError{ERROR_TOO_MANY_LINKS, "file has other hard links",
                                support::OsError::Source::Windows};
    return std::nullopt;
}

} // namespace

std::vector<ListedDrive> WindowsDriveSystem::list_drives() {
    // Asked for the size first; 0 when the call fails, which leaves an empty buffer.
    const DWORD size = GetLogicalDriveStringsW(0, nullptr);
    std::vector<wchar_t> buffer(size, L'\0');
    if (size > 0)
        (void)GetLogicalDriveStringsW(size, buffer.data());
    const std::vector<char16_t> units(buffer.begin(), buffer.end());

    std::vector<ListedDrive> drives;
    std::size_t start = 0;
    for (auto& piece : split_logical_drive_strings(units)) {
        const std::size_t end =
            std::find(units.begin() + static_cast<std::ptrdiff_t>(start), units.end(), u'\0') -
            units.begin();
        ListedDrive drive{std::move(piece), false};
        // Asked only of drives with a name that is text: the others are never looked at.
        if (end > start && drive.root_path) {
            const std::wstring root(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(end));
            drive.removable = GetDriveTypeW(root.c_str()) == DRIVE_REMOVABLE;
        }
        drives.push_back(std::move(drive));
        start = std::min(end + 1, units.size());
    }
    return drives;
}

std::expected<std::string, FileError> WindowsDriveSystem::read_file(const std::string& path,
                                                                    std::size_t max_bytes) {
    File file(CreateFileW(support::win32::widen(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid())
        return file_error(FileError::Step::Open, GetLastError());
    if (auto refusal = refusal_of(file.get()))
        return std::unexpected(FileError{FileError::Step::Open, std::move(*refusal)});

    std::string content;
    char chunk[4096];
    for (;;) {
        // One byte beyond the limit tells a file that is too long from one that just fits.
        const std::size_t room = max_bytes - content.size();
        const auto wanted = static_cast<DWORD>(room < sizeof chunk ? room + 1 : sizeof chunk);
        DWORD count = 0;
        if (!ReadFile(file.get(), chunk, wanted, &count, nullptr))
            return file_error(FileError::Step::Read, GetLastError());
        if (count == 0)
            return content;
        if (content.size() + count > max_bytes)
            return file_error(FileError::Step::Read, ERROR_FILE_TOO_LARGE);
        content.append(chunk, count);
    }
}

std::expected<void, FileError> WindowsDriveSystem::write_file(const std::string& path,
                                                              std::span<const std::uint8_t> bytes) {
    // Opened as it is and emptied only once it has proved a plain file: created with
    // CREATE_ALWAYS, a link would be emptied before anyone could look at it.
    File file(CreateFileW(support::win32::widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
    if (!file.valid())
        return file_error(FileError::Step::Open, GetLastError());
    if (auto refusal = refusal_of(file.get(), true))
        return std::unexpected(FileError{FileError::Step::Open, std::move(*refusal)});
    if (!SetEndOfFile(file.get()))
        return file_error(FileError::Step::Open, GetLastError());

    while (!bytes.empty()) {
        const auto size = static_cast<DWORD>(
            std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), size, &written, nullptr))
            return file_error(FileError::Step::Write, GetLastError());
        if (written == 0)
            return file_error(FileError::Step::Write, ERROR_DISK_FULL);
        bytes = bytes.subspan(written);
    }
    // The board reboots once it has the whole file and takes the drive with it: what is
    // still in the system's cache then never reaches it. That reboot can also make the flush
    // itself fail once the board has everything: reported as its own step, for the caller to
    // weigh.
    if (!FlushFileBuffers(file.get()))
        return file_error(FileError::Step::Sync, GetLastError());
    return {};
}

} // namespace kestrin_core
