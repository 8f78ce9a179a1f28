#include "testing/private_bus.h"

#include <chrono>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {

namespace {

// How long the daemon may take to print its address.
constexpr std::chrono::seconds START_TIMEOUT{10};

std::vector<std::string> environment_with(const std::string& runtime_dir) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view e = *entry;
        if (runtime_dir.empty() ||
            !(e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("DISPLAY=") ||
              e.starts_with("WAYLAND_DISPLAY=")))
            result.emplace_back(e);
    }
    if (!runtime_dir.empty())
        result.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    return result;
}

} // namespace

PrivateBus::PrivateBus(const std::string& runtime_dir) {
    // The services the bus activates are its children and inherit its process group, its
    // marker and its output file, so stopping the daemon ends them too.
    auto daemon = Daemon::start({
        .arguments = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
        .environment = environment_with(runtime_dir),
        .report_pipe = true,
    });
    if (!daemon)
        return;
    daemon_.emplace(std::move(*daemon));
    if (auto address = daemon_->read_report(START_TIMEOUT))
        address_ = std::move(*address);
}

PrivateBus::~PrivateBus() = default;

} // namespace testing_support
