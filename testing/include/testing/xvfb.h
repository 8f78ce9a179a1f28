// An X server of the test's own (Xvfb) on a display number the server picks itself, so that
// screen tests neither need nor disturb a desktop. Stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

extern char** environ;

namespace testing_support {

class Xvfb {
public:
    // How long the server may take to report its display.
    static constexpr std::chrono::seconds START_TIMEOUT{10};

    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Ends the server at once, as a crash would, under whatever clients it has.
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Starts the server; returns its display name (":N"), or nothing when it cannot start
    // (callers skip their test then).
    std::optional<std::string> start() {
        int fds[2];
        if (::pipe(fds) != 0)
            return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",       "-displayfd", "3",   "-screen", "0",
                              "800x600x24", "-nolisten",  "tcp", nullptr};
        int rc =
            posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            return std::nullopt;
        }
        // The server writes the display number and a line feed once it accepts clients.
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fds[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty())
            return std::nullopt;
        return ":" + number;
    }

private:
    pid_t pid_ = -1;
};

} // namespace testing_support
