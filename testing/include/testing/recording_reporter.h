// A ProgressReporter that keeps every report, for tests of the board updates.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrin_core/progress_reporter.h"

namespace testing_support {

class RecordingReporter final : public kestrin_core::ProgressReporter {
public:
    void set_status(std::string text) override { add("status " + text); }
    void set_progress(float fraction) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(fmt::format("progress {}", fraction));
        fractions_.push_back(fraction);
    }
    void set_indeterminate(bool on) override { add(on ? "busy on" : "busy off"); }

    // Every report in order: "status Erasing...", "progress 0.5", "busy on".
    std::vector<std::string> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // The fractions alone, as passed.
    std::vector<float> fractions() const {
        std::lock_guard lock(mutex_);
        return fractions_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
        fractions_.clear();
    }

private:
    void add(std::string report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
    std::vector<float> fractions_;
};

} // namespace testing_support
