// A dbus-daemon of its own for a test, stopped with the object. Given a `runtime_dir`, the
// services that the daemon activates (from the system's service files) see it as their
// XDG_RUNTIME_DIR and see no display, so the sockets they make and the properties they would
// publish on a display stay apart from any other test's. Those services run in the daemon's
// process group and end with it (see daemon.h).
#pragma once

#include <optional>
#include <string>

#include "testing/daemon.h"

namespace testing_support {

class PrivateBus {
public:
    // An empty `runtime_dir` passes the environment on as it is.
    explicit PrivateBus(const std::string& runtime_dir = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon could not be started.
    const std::string& address() const { return address_; }
    // The daemon with the services it activated; nothing when it could not be started.
    const Daemon* daemon() const { return daemon_ ? &*daemon_ : nullptr; }

private:
    std::optional<Daemon> daemon_;
    std::string address_;
};

} // namespace testing_support
