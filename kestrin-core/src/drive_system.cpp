/*
 * Returns the drive system in use. That is the replacement installed through set_drive_system
 * while it is non-null, or otherwise a platform backend built on first use. Also joins drive roots
 * with file names.
 */
#include "kestrin_core/drive_system.h"

#include <atomic>

#ifdef _WIN32
#include "kestrin_core/backends/windows_drive_system.h"
#else
#include "kestrin_core/backends/linux_drive_system.h"
#endif

namespace kestrin_core {
namespace {

std::atomic<DriveSystem*> installed{nullptr};

DriveSystem& platform_drive_system() {
#ifdef _WIN32
    static WindowsDriveSystem platform;
#else
    static LinuxDriveSystem platform;
#endif
    return platform;
}

} // namespace

DriveSystem& drive_system() {
    if (DriveSystem* replacement = installed.load(std::memory_order_acquire))
        return *replacement;
    return platform_drive_system();
}

void set_drive_system(DriveSystem* replacement) {
    installed.store(replacement, std::memory_order_release);
}

// Adds '/' unless the root already ends in either separator. For example, "mnt" gives "mnt/NAME",
// and an empty root gives "/NAME".
std::string drive_file_path(const std::string& root, std::string_view file_name) {
    std::string path = root;
    if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path.push_back('/');
    path.append(file_name);
    return path;
}

} // namespace kestrin_core
