// The computer's drives while a SimulatedOrvane is plugged in: the drives given (a fixed system
// drive by default), then the USB board's UF2 boot drive while the board shows it. Files are
// the real ones in the boot drive's folder.
#pragma once

#include <mutex>
#include <vector>

#ifdef _WIN32
#include "kestrin_core/backends/windows_drive_system.h"
#else
#include "kestrin_core/backends/linux_drive_system.h"
#endif
#include "kestrin_core/drive_system.h"
#include "testing/scoped_drive_system.h"
#include "testing/simulated_orvane.h"

namespace testing_support {

class SimulatedDriveSystem final : public kestrin_core::DriveSystem {
public:
    explicit SimulatedDriveSystem(SimulatedOrvane& synth,
                                  std::vector<kestrin_core::ListedDrive> other_drives = {
                                      {std::string("/"), false}});

    // How many listings were asked for.
    int listings() const;

    std::vector<kestrin_core::ListedDrive> list_drives() override;
    std::expected<std::string, kestrin_core::FileError> read_file(const std::string& path) override;
    std::expected<void, kestrin_core::FileError>
    write_file(const std::string& path, std::span<const std::uint8_t> bytes) override;

private:
    SimulatedOrvane& synth_;
    std::vector<kestrin_core::ListedDrive> other_drives_;
#ifdef _WIN32
    kestrin_core::WindowsDriveSystem files_;
#else
    kestrin_core::LinuxDriveSystem files_;
#endif
    mutable std::mutex mutex_;
    int listings_ = 0;
};

} // namespace testing_support
