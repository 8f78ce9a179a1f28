#include "testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    std::vector<std::string> environment = environment_with(runtime_dir);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dbus-daemon", "--session",         "--nofork",
                          "--nopidfile", "--print-address=3", nullptr};
    int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv),
                          envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(fds[0]);
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        address_.push_back(c);
    }
    ::close(fds[0]);
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

} // namespace testing_support
