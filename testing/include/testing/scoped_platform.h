// Installs a UI platform for the lifetime of the guard, in place of whatever was installed, and
// puts that back afterwards. No thread may post across its end. Header-only: a test that uses
// it links the runtime anyway.
#pragma once

#include <memory>

#include "trellis/platform.h"

namespace testing_support {

class ScopedPlatform {
public:
    explicit ScopedPlatform(std::unique_ptr<trellis::Platform> platform)
        : platform_(platform.get()), previous_(trellis::exchange_platform(std::move(platform))) {}
    ~ScopedPlatform() { (void)trellis::exchange_platform(std::move(previous_)); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

    trellis::Platform& platform() const { return *platform_; }

private:
    trellis::Platform* platform_;
    std::unique_ptr<trellis::Platform> previous_;
};

} // namespace testing_support
