// The drives of a Windows system: the drive letters that GetLogicalDriveStringsW lists, in its
// order, each removable when GetDriveTypeW says so. Files are reached through their UTF-16
// paths, and only plain files count: a link, a directory or a device under the file's name is
// refused rather than followed, so that a drive cannot point the update at another file.
#pragma once

#include <cstddef>

#include "kestrin_core/drive_system.h"

namespace kestrin_core {

// A file on a boot drive is a few lines of text; anything larger is not what is looked for.
inline constexpr std::size_t MAX_DRIVE_FILE_READ = 16 * 1024; // bytes

class WindowsDriveSystem final : public DriveSystem {
public:
    std::vector<ListedDrive> list_drives() override;
    // Fails with Step::Read for a file larger than MAX_DRIVE_FILE_READ.
    std::expected<std::string, FileError> read_file(const std::string& path) override;
    std::expected<void, FileError> write_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes) override;
};

} // namespace kestrin_core
