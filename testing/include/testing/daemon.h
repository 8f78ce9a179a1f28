// A program that a test starts in the background (a bus, an X server, a JACK server), together
// with everything that program starts in turn, none of which may outlive the test.
//
// The program runs in a process group of its own, with standard input from /dev/null and its
// output in a file, never in the test's own output: ctest waits for every process that holds
// its output pipe, so one forgotten grandchild holds up the whole run. Every process of the
// group also carries an environment marker, which finds the ones that leave the group (setsid)
// as long as they keep their environment; a bus daemon's activated services inherit both.
// The test process becomes a child subreaper, so that orphans of the group come back to it and
// are reaped here rather than left as zombies of init.
//
// Stopping ends the whole group (SIGTERM, then SIGKILL after a grace time) and waits until no
// process of it is left; a process that is still there after that ends the test process with a
// message, since it would hold up whatever runs the tests.
//
// Linux only. The thread that starts a daemon must outlive it: the kernel ends the program when
// that thread ends (PR_SET_PDEATHSIG), so that a crashed test leaves no server running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class Daemon {
public:
    struct Options {
        // The program (looked up on PATH) and its arguments.
        std::vector<std::string> arguments{};
        // The program's environment ("NAME=value"); the test's own when not given. The marker
        // is added either way.
        std::optional<std::vector<std::string>> environment{};
        // Where standard output and error go (appended); a file of the daemon's own in the
        // temporary folder when empty, removed once the daemon is stopped.
        std::filesystem::path log{};
        // Hands the program a pipe as file descriptor 3, for programs that report readiness
        // there (dbus-daemon --print-address=3, Xvfb -displayfd 3); see read_report().
        bool report_pipe = false;
        // How long stopping waits after SIGTERM before it sends SIGKILL.
        std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
    };

    // Starts the program; on failure the text says why, and nothing is left running.
    static std::expected<Daemon, std::string> start(Options options);

    Daemon(Daemon&& other) noexcept;
    Daemon& operator=(Daemon&&) = delete;
    Daemon(const Daemon&) = delete;
    ~Daemon();

    pid_t pid() const { return pid_; }
    // The environment entry ("NAME=value") that every process of this daemon carries.
    const std::string& marker() const { return marker_; }
    std::string output() const;

    // The first line the program writes to its report pipe, without the line feed; nothing
    // when it writes none within `timeout` or closes the pipe first.
    std::optional<std::string> read_report(std::chrono::milliseconds timeout);

    // The program's wait status once it has ended by itself; nothing while it still runs after
    // `timeout`. The rest of its group is ended by stop() as usual.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Kills the program alone at once, as a crash would; the rest of its group is left to
    // stop().
    void kill_now();

    // Ends the whole group and every marked process, and waits for them. Returns a description
    // of each process that was still there afterwards (empty when all are gone). The
    // destructor calls it and ends the test process when something was left.
    std::vector<std::string> stop();

private:
    Daemon() = default;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string marker_;
    std::filesystem::path log_;
    bool own_log_ = false;
    std::chrono::milliseconds stop_grace_{};
    int report_fd_ = -1;
};

// The processes, zombies left aside, whose environment holds the entry `marker` or whose process
// group is `group` (when positive).
std::vector<pid_t> daemon_processes(const std::string& marker, pid_t group = -1);

} // namespace testing_support
