// A headless updater window on the test's thread, which is its UI thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tessaly_ui/updater_window.h"
#include "trellis/backends/headless.h"

namespace tessaly_test {

class HeadlessWindow : public ::testing::Test {
protected:
    HeadlessWindow()
        : platform_holder_(std::make_unique<trellis::HeadlessPlatform>()),
          platform_(static_cast<trellis::HeadlessPlatform&>(platform_holder_.platform())) {
        auto created = tessaly::UpdaterWindow::create();
        if (!created)
            throw std::runtime_error(created.error().debug_text());
        window_.emplace(std::move(*created));
        handle_ = window_->as_weak();
    }

    // Runs every job posted so far (and those they post), as the event loop would.
    void run_jobs() {
        for (int turns = 0; turns < 1000; ++turns) {
            auto more = platform_.step();
            ASSERT_TRUE(more.has_value());
            if (!*more)
                return;
        }
        FAIL() << "jobs kept coming";
    }

    const tessaly::UpdaterWindow& window() const { return *window_; }
    const tessaly::WeakWindowHandle& handle() const { return handle_; }
    void destroy_window() { window_.reset(); }

    trellis::ScopedPlatform platform_holder_;
    trellis::HeadlessPlatform& platform_;

private:
    std::optional<tessaly::UpdaterWindow> window_;
    tessaly::WeakWindowHandle handle_;
};

} // namespace tessaly_test
