#include <unistd.h>

#include <string>

#include "startup_report.h"

namespace tessaly {

// Lost when there is no standard error, as a program started from the menu may have.
void tell_user(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string_view known_folder_hint() { return "HOME must be set to an absolute path"; }

support::OsError os_error_of(std::error_code error) {
    return support::OsError::from_errno(error.value());
}

} // namespace tessaly
