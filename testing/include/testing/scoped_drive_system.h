// Installs a drive system as the process's for the lifetime of the guard.
#pragma once

#include "kestrin_core/drive_system.h"

namespace testing_support {

class ScopedDriveSystem {
public:
    explicit ScopedDriveSystem(kestrin_core::DriveSystem& system) {
        kestrin_core::set_drive_system(&system);
    }
    ~ScopedDriveSystem() { kestrin_core::set_drive_system(nullptr); }
    ScopedDriveSystem(const ScopedDriveSystem&) = delete;
    ScopedDriveSystem& operator=(const ScopedDriveSystem&) = delete;
};

} // namespace testing_support
