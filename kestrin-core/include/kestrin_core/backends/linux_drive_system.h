// The drives of a Linux desktop: every mounted file system, in the order of the mount table.
#pragma once

#include <filesystem>
#include <string>

#include "kestrin_core/drive_system.h"

namespace kestrin_core {

struct LinuxDrivePaths {
    // The calling process's mount table.
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    // Where sysfs is mounted.
    std::filesystem::path sysfs_root = "/sys";
    // The user whose removable-media folders (/media/USER, /run/media/USER) count; empty
    // leaves only /media.
    std::string user_name;

    // The real paths, with the user who runs the program.
    static LinuxDrivePaths system();
};

// A mount is listed as removable when its block device, or a device above it (its whole disk,
// the USB device), is removable or hot-pluggable in sysfs, or when it is mounted in one of the
// folders where desktops mount removable media: /media, /media/USER or /run/media/USER.
class LinuxDriveSystem final : public DriveSystem {
public:
    explicit LinuxDriveSystem(LinuxDrivePaths paths = LinuxDrivePaths::system());

    // A mount table that cannot be read lists no drive.
    std::vector<ListedDrive> list_drives() override;
    std::expected<std::string, FileError> read_file(const std::string& path) override;
    std::expected<void, FileError> write_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes) override;

private:
    bool is_removable(unsigned major, unsigned minor, const std::string& mount_point) const;

    LinuxDrivePaths paths_;
};

} // namespace kestrin_core
