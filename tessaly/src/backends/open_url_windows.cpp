#include "backends/open_url_windows.h"

#include "handlers.h"
#include "support/backends/win32.h"

#include <windows.h>

namespace tessaly {
namespace {

// The interpreter from the system folder, not whichever cmd.exe the search path finds first.
std::optional<std::wstring> interpreter_path() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::nullopt;
    return std::wstring(folder, length) + L"\\cmd.exe";
}

} // namespace

std::optional<std::wstring> start_command_line(std::string_view url) {
    for (char c : url)
        if (c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::nullopt;
    // The empty title comes first: start takes its first quoted argument for a window title.
    return L"cmd.exe /c start \"\" \"" + support::win32::widen(url) + L"\"";
}

bool open_url(const std::string& url) {
    std::optional<std::wstring> command = start_command_line(url);
    std::optional<std::wstring> interpreter = interpreter_path();
    if (!command || !interpreter)
        return false;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No console window flashes up for the interpreter.
    if (!CreateProcessW(interpreter->c_str(), command->data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    DWORD exit_code = 1;
    const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    return ended && exit_code == 0;
}

} // namespace tessaly
