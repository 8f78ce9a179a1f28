// An X server of the test's own (Xvfb), so that screen tests neither need nor disturb a desktop.
// Stopped, with anything it started, when the object goes (see daemon.h).
//
// The display number is claimed by the test process itself, not picked by the server: a server
// that picks its own (-displayfd) writes no lock file and only asks whether the abstract socket
// @/tmp/.X11-unix/XN is free, which it is in every new network namespace, and then replaces the
// file /tmp/.X11-unix/XN, which all namespaces share. A program test (whose thread has entered a
// network of its own) would so take over another test's display, and that test's program would
// talk to a server that is not its own. Here each number of a range far above the ones that
// self-picking servers walk into first is held with flock() on a file of ours for as long as the
// object lives, also after the server has been killed, so that no other test server takes the
// number while its test still runs; the kernel drops the claim when the process ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/daemon.h"

namespace testing_support {

class Xvfb {
public:
    // How long the server may take to report its display.
    static constexpr std::chrono::seconds START_TIMEOUT{10};
    // The display numbers test servers take, the first one free.
    static constexpr int FIRST_DISPLAY = 4200;
    static constexpr int DISPLAYS = 400;

    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    // Ends the server at once, as a crash would, under whatever clients it has. The display
    // stays claimed until the object goes.
    void kill_now();

    // Whether Xvfb is there to be started at all; tests skip themselves without it.
    static bool available();

    // Starts the server; returns its display name (":N"), or nothing when it does not come up
    // (failure() says why). A server that is installed but does not come up fails the test: a
    // skip would hide it.
    std::optional<std::string> start();
    const std::string& failure() const { return failure_; }

    // The server's process, or -1 when none was started.
    pid_t pid() const { return server_ ? server_->pid() : -1; }

private:
    void stop();

    std::optional<Daemon> server_;
    // The claimed display number and the descriptor that holds its lock.
    int display_ = -1;
    int claim_fd_ = -1;
    std::string failure_;
};

} // namespace testing_support
