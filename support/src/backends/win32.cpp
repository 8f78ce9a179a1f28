/*
 * Converts between UTF-8 and UTF-16 through the Windows conversion calls. It also turns Windows
 * error codes into OsError values carrying a one-line message, and into kind names. Both
 * conversions ask for the needed length first, then convert into a string of exactly that size.
 */
#include "support/backends/win32.h"

#include <windows.h>

namespace support::win32 {

// Gives an empty string both for empty input and for a failed conversion, so a caller cannot tell
// the two apart.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (needed <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
    return wide;
}

// WC_ERR_INVALID_CHARS makes text such as an unpaired surrogate fail the conversion and give
// nullopt, which differs from the empty string returned for empty input.
std::optional<std::string> narrow(std::wstring_view utf16) {
    if (utf16.empty())
        return std::string();
    const int size = static_cast<int>(utf16.size());
    const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size,
                                           nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, text.data(), needed,
                        nullptr, nullptr);
    return text;
}

OsError error(unsigned long code) {
    OsError result;
    result.code = static_cast<int>(code);
    result.source = OsError::Source::Windows;
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // text, which is why it is freed with LocalFree below.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length > 0 && text != nullptr) {
        std::wstring_view message(text, length);
        // The system's texts end in a line break, which would split the log line.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                    message.back() == L' ' || message.back() == L'.'))
            message.remove_suffix(1);
        result.message = narrow(message).value_or("");
    }
    if (text != nullptr)
        LocalFree(text);
    // Used when the system has no text for the code or the text will not narrow, e.g. "Unknown
    // error 12345".
    if (result.message.empty())
        result.message = "Unknown error " + std::to_string(code);
    return result;
}

OsError last_error() { return error(GetLastError()); }

// Maps Windows codes onto kind names; any code not listed is "Other".
std::string_view error_kind(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST:
        return "NotFound";
    case ERROR_ACCESS_DENIED:
        return "PermissionDenied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return "AlreadyExists";
    // Only the codes that mean a time limit passed. ERROR_OPERATION_ABORTED is not one of them:
    // a serial port whose device is unplugged aborts its pending reads with it.
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
        return "TimedOut";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return "BrokenPipe";
    case ERROR_INVALID_PARAMETER:
        return "InvalidInput";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "StorageFull";
    default:
        return "Other";
    }
}

} // namespace support::win32
