// The drives of a Windows system: the drive letters that GetLogicalDriveStringsW lists, in its
// order, each removable when GetDriveTypeW says so. Files are reached through their UTF-16
// paths, and only plain files count: a link, a directory or a device under the file's name is
// refused rather than followed, and a file with a second hard link is not written, so that a
// drive cannot point the update at another file.
#pragma once

#include <cstddef>

#include "kestrin_core/drive_system.h"

namespace kestrin_core {

class WindowsDriveSystem final : public DriveSystem {
public:
    std::vector<ListedDrive> list_drives() override;
    // A link, directory or device is refused at Step::Open; a file larger than `max_bytes` at
    // Step::Read.
    std::expected<std::string, FileError> read_file(const std::string& path,
                                                    std::size_t max_bytes) override;
    std::expected<void, FileError> write_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes) override;
};

} // namespace kestrin_core
