// A Linux machine's drives on fixture files: a temporary folder that holds a mount table and
// a small sysfs tree, for a LinuxDriveSystem to list, and folders to mount. Only mount points
// that are folders are listed, so tests mount folders they have made.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrin_core/backends/linux_drive_system.h"

namespace testing_support {

// `path` as the kernel writes it into the mount table: blanks, tabs, line feeds and backslashes
// as three-digit octal escapes, every other byte as it is.
std::string escape_mount_path(std::string_view path);

class LinuxDriveFixture {
public:
    LinuxDriveFixture();
    ~LinuxDriveFixture();
    LinuxDriveFixture(const LinuxDriveFixture&) = delete;
    LinuxDriveFixture& operator=(const LinuxDriveFixture&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // A device at sys/devices/<device>, listed as block device major:minor in sys/dev/block.
    void add_block_device(std::string_view device, unsigned major, unsigned minor);
    // Writes sys/devices/<device>/<name> with `value` and a line feed, as sysfs shows it.
    void set_attribute(std::string_view device, std::string_view name, std::string_view value);
    // Appends a line for a mount of major:minor at `mount_point` to the mount table, its
    // blanks, tabs and backslashes escaped as the kernel does.
    void add_mount(unsigned major, unsigned minor, const std::string& mount_point);
    // Appends a raw line to the mount table.
    void add_mount_line(std::string_view line);
    // Creates the folder <root>/<name> and returns its path.
    std::filesystem::path make_folder(std::string_view name);

    // The fixture's mount table and sysfs, with <root>/media and <root>/run/media as the
    // desktop's removable-media folders.
    kestrin_core::LinuxDrivePaths paths() const;

private:
    std::filesystem::path root_;
    int next_mount_id_ = 100;
};

} // namespace testing_support
