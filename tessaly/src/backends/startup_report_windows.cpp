#include <windows.h>
// wingdi.h's TRANSPARENT would shadow the runtime's colour of that name.
#undef TRANSPARENT

#include <io.h>

#include <string>

#include "startup_report.h"
#include "support/backends/win32.h"
#include "tessaly_ui/updater_window.h"

namespace tessaly {

void tell_user(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)!_write(2, line.data(), static_cast<unsigned>(line.size()));
    // A program of the windows subsystem has no console: without the box nobody would know.
    const std::wstring wide = support::win32::widen(text);
    const std::wstring title = support::win32::widen(WINDOW_TITLE);
    MessageBoxW(nullptr, wide.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

std::string_view known_folder_hint() {
    return "the system did not name the user's local application data folder";
}

support::OsError os_error_of(std::error_code error) {
    // The Windows log file reports the system's own codes; the lock's refusal stays an errno.
    if (error.category() == std::system_category())
        return support::win32::error(static_cast<unsigned long>(error.value()));
    return support::OsError::from_errno(error.value());
}

} // namespace tessaly
