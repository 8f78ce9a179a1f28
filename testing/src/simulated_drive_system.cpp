#include "testing/simulated_drive_system.h"

#include <cerrno>

namespace testing_support {

SimulatedDriveSystem::SimulatedDriveSystem(SimulatedOrvane& synth,
                                           std::vector<kestrin_core::ListedDrive> other_drives)
    : synth_(synth), other_drives_(std::move(other_drives)) {}

int SimulatedDriveSystem::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

std::vector<kestrin_core::ListedDrive> SimulatedDriveSystem::list_drives() {
    {
        std::lock_guard lock(mutex_);
        ++listings_;
    }
    std::vector<kestrin_core::ListedDrive> drives = other_drives_;
    if (const Uf2Drive* drive = synth_.uf2_drive())
        drives.push_back(kestrin_core::ListedDrive{drive->root(), true});
    return drives;
}

std::expected<std::string, kestrin_core::FileError>
SimulatedDriveSystem::read_file(const std::string& path, std::size_t max_bytes) {
    return files_.read_file(path, max_bytes);
}

std::expected<void, kestrin_core::FileError>
SimulatedDriveSystem::write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    auto written = files_.write_file(path, bytes);
    // The boot ROM reboots the moment it has the last block, and the drive vanishes while
    // the system still flushes its own records: every byte arrived, the flush fails.
    if (written && synth_.config().drive_fails_syncs)
        return std::unexpected(kestrin_core::FileError{kestrin_core::FileError::Step::Sync,
                                                       support::OsError::from_errno(EIO)});
    return written;
}

} // namespace testing_support
