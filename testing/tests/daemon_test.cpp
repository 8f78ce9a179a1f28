// The daemons a test starts end with it, together with everything they start: a process that
// stays behind holds the test runner's output pipe, and the runner waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon.h"
#include "testing/private_bus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Processes start in real time; nothing to fake here.
bool wait_for_count(const std::string& marker, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (testing_support::daemon_processes(marker).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The processes of `group`, zombies included: a zombie reparented to init stays here for good.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        char state;
        pid_t parent, member_group;
        if (fields >> state >> parent >> member_group && member_group == group)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

TEST(Daemon, StoppingEndsTheWholeFamilyAlsoWhatLeftTheGroupOrWasOrphaned) {
    struct Case {
        const char* name;
        const char* script;
        std::size_t processes;
    };
    // Each family ends in a long sleep of the shell itself, so nothing ends by itself.
    const Case cases[] = {
        {"a child in the group", "sleep 300 & exec sleep 300", 2},
        {"a child in a session of its own", "setsid sleep 300 & exec sleep 300", 2},
        {"an orphaned grandchild", "(sleep 300 &); exec sleep 300", 2},
        {"a shell that ignores SIGTERM", "trap '' TERM; sleep 300 & wait", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = testing_support::Daemon::start(
            {.arguments = {"sh", "-c", c.script}, .stop_grace = 200ms});
        ASSERT_TRUE(daemon.has_value()) << daemon.error();
        const std::string marker = daemon->marker();
        ASSERT_TRUE(wait_for_count(marker, c.processes));
        const pid_t group = daemon->pid();
        EXPECT_THAT(daemon->stop(), IsEmpty());
        EXPECT_THAT(testing_support::daemon_processes(marker), IsEmpty());
        EXPECT_THAT(group_members(group), IsEmpty());
    }
}

TEST(Daemon, OutputGoesToItsFileAndAFailedStartSaysWhy) {
    auto daemon = testing_support::Daemon::start(
        {.arguments = {"sh", "-c", "echo to standard output; echo to standard error >&2"}});
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    ASSERT_TRUE(daemon->wait(10s).has_value());
    EXPECT_EQ(daemon->output(), "to standard output\nto standard error\n");

    auto missing = testing_support::Daemon::start({.arguments = {"no-such-program-here"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr("no-such-program-here"));
}

// The accessibility bus that a private session bus activates on a client's first question: its
// launcher, the launcher's own dbus-daemon and the registry daemon. They are gone as soon as the
// bus object is, not whenever the launcher notices that its session bus has gone.
TEST(PrivateBus, TheAccessibilityBusItActivatedEndsWithIt) {
    if (!fs::exists("/usr/libexec/at-spi-bus-launcher"))
        GTEST_SKIP() << "no accessibility bus launcher here";
    const fs::path runtime_dir =
        fs::temp_directory_path() / ("orvane-daemon-test-" + std::to_string(::getpid()));
    fs::create_directories(runtime_dir);
    // Every process the bus activates sees this folder, so it tells them from any other test's.
    const std::string runtime_entry = "XDG_RUNTIME_DIR=" + runtime_dir.string();
    {
        testing_support::PrivateBus bus(runtime_dir.string());
        if (bus.address().empty())
            GTEST_SKIP() << "no dbus-daemon here";
        std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
        if (const char* path = std::getenv("PATH"))
            env.push_back(std::string("PATH=") + path);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* argv[] = {"dbus-send",     "--session",
                              "--print-reply", "--dest=org.a11y.Bus",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t client = -1;
        ASSERT_EQ(posix_spawnp(&client, "dbus-send", &actions, nullptr,
                               const_cast<char* const*>(argv), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(client, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            GTEST_SKIP() << "the accessibility bus did not start here";
        // The bus daemon, the launcher, its dbus-daemon (and the registry, once asked for).
        ASSERT_TRUE(wait_for_count(runtime_entry, 3));
    }
    EXPECT_THAT(testing_support::daemon_processes(runtime_entry), IsEmpty());
    fs::remove_all(runtime_dir);
}

} // namespace
