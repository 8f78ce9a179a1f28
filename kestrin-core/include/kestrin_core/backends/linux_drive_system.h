// The drives of a Linux desktop: the mounted file systems that could be a drive, in the order
// of the mount table.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrin_core/drive_system.h"
#include "support/os_error.h"

namespace kestrin_core {

struct LinuxDrivePaths {
    // The calling process's mount table.
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    // Where sysfs is mounted.
    std::filesystem::path sysfs_root = "/sys";
    // Where desktops mount what the user plugs in: directly inside `media`, or inside a
    // user's folder in either.
    std::filesystem::path media = "/media";
    std::filesystem::path run_media = "/run/media";
};

// One mount of the mount table.
struct MountEntry {
    // With the kernel's escapes undone.
    std::string mount_point;
    unsigned major = 0;
    unsigned minor = 0;
    // proc, sysfs, cgroup, tmpfs and the like: file systems that hold no one's files.
    bool pseudo = false;
    // NFS, SMB and the like, whose server may not answer.
    bool network = false;

    bool operator==(const MountEntry&) const = default;
};

// Every mount in the mount table at `path` (in /proc/PID/mountinfo form), in the table's order.
// Lines that are not mounts are skipped; a table that cannot be opened is an error.
std::expected<std::vector<MountEntry>, support::OsError>
read_mount_table(const std::filesystem::path& path);

// A mount is listed when it is a folder on a file system that can hold files: pseudo file
// systems and mounts of single files or device nodes are left out. Network file systems are
// listed without a look at them, which could wait on a server that does not answer. It is removable
// when it is mounted where desktops mount removable media (directly inside /media, or inside a
// user's folder there or in /run/media: any user's, since the program may run as another user than
// the one whose desktop mounted the drive), or when its block device, or a device above it
// (its whole disk, the USB device), is removable or hot-pluggable in sysfs.
class LinuxDriveSystem final : public DriveSystem {
public:
    explicit LinuxDriveSystem(LinuxDrivePaths paths = {});

    // A mount table that cannot be read lists no drive.
    std::vector<ListedDrive> list_drives() override;
    // A link is refused at Step::Open (ELOOP); a folder (EISDIR), device or pipe (EINVAL) or
    // a file that is too long (EFBIG) at Step::Read.
    std::expected<std::string, FileError> read_file(const std::string& path,
                                                    std::size_t max_bytes) override;
    std::expected<void, FileError> write_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes) override;

private:
    bool is_removable(const MountEntry& mount) const;
    bool in_media_folder(const std::filesystem::path& mount_point) const;

    LinuxDrivePaths paths_;
};

} // namespace kestrin_core
