// An X server of the test's own (Xvfb) on a display number the server picks itself, so that
// screen tests neither need nor disturb a desktop. Stopped, with anything it started, when the
// object goes (see daemon.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "testing/daemon.h"

namespace testing_support {

class Xvfb {
public:
    // How long the server may take to report its display.
    static constexpr std::chrono::seconds START_TIMEOUT{10};

    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // Ends the server at once, as a crash would, under whatever clients it has.
    void kill_now() {
        if (server_)
            server_->kill_now();
    }

    // Starts the server; returns its display name (":N"), or nothing when it cannot start
    // (callers skip their test then).
    std::optional<std::string> start() {
        auto server = Daemon::start({
            .arguments = {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten",
                          "tcp"},
            .report_pipe = true,
        });
        if (!server)
            return std::nullopt;
        server_.emplace(std::move(*server));
        // The server writes the display number and a line feed once it accepts clients.
        std::optional<std::string> number = server_->read_report(START_TIMEOUT);
        if (!number || number->empty()) {
            server_.reset();
            return std::nullopt;
        }
        return ":" + *number;
    }

private:
    std::optional<Daemon> server_;
};

} // namespace testing_support
