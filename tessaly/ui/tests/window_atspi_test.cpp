// The updater window as a real assistive-technology client sees it through the AT-SPI bridge:
// pyatspi on a session bus of the test's own, with the desktop's accessibility bus launcher and
// registry. Skips itself when those cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/private_bus.h"
#include "trellis/backends/atspi_bridge.h"
#include "window_fixture.h"

extern char** environ;

namespace tessaly::testing_ui {
namespace {

using ::testing::HasSubstr;

// The launcher may have to start the accessibility bus first.
constexpr std::uint64_t LAUNCHER_TIMEOUT_USEC = 20'000'000;

// A fresh directory for the bus sockets that the launcher makes, removed afterwards.
class RuntimeDir {
public:
    RuntimeDir() {
        std::string pattern = ::testing::TempDir() + "atspi-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~RuntimeDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Asks the launcher on `session` for the accessibility bus, which starts it.
bool accessibility_bus_starts(const std::string& session) {
    sd_bus* bus = nullptr;
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, session.c_str()) >= 0 &&
              sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
              sd_bus_set_method_call_timeout(bus, LAUNCHER_TIMEOUT_USEC) >= 0;
    sd_bus_message* reply = nullptr;
    const char* address = nullptr;
    ok = ok &&
         sd_bus_call_method(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                            nullptr, &reply, "") >= 0 &&
         sd_bus_message_read(reply, "s", &address) >= 0 && address != nullptr && *address != 0;
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return ok;
}

// Runs the client to its end and returns what it printed. It sees only the test's session bus.
std::string run_client(const std::string& session, const std::vector<std::string>& arguments) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view e = *entry;
        if (!e.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !e.starts_with("DISPLAY=") &&
            !e.starts_with("AT_SPI_BUS_ADDRESS="))
            environment.emplace_back(e);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + session);
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The client has deadlines of its own; `timeout` only guards against a hung interpreter.
    std::vector<std::string> argv_text = {"timeout", "120", "/usr/bin/python3", ATSPI_CLIENT};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    if (rc == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            output += "exit status " + std::to_string(status) + "\n";
    }
    ::close(fds[0]);
    return output;
}

class WindowAtspiTest : public WindowFixture {
protected:
    void SetUp() override {
        if (bus_.address().empty())
            GTEST_SKIP() << "dbus-daemon could not be started";
        if (::access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3 for the client";
        if (!accessibility_bus_starts(bus_.address()))
            GTEST_SKIP() << "at-spi-bus-launcher could not start the accessibility bus";
        bridge_ = trellis::AtspiBridge::start(platform(), bus_.address());
        window_.set_current_version("1.2.0");
        window_.set_new_version("1.3.0");
    }

    // Runs the client while the window's event loop serves the bridge; the loop ends when the
    // client has.
    std::string serve_client(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {std::string(WINDOW_TITLE)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::string output;
        std::thread client([&] {
            output = run_client(bus_.address(), all);
            (void)platform().post([this] { (void)native_.hide(); });
        });
        auto ran = platform().run_event_loop();
        client.join();
        EXPECT_TRUE(ran.has_value());
        return output;
    }

    RuntimeDir runtime_dir_;
    testing_support::PrivateBus bus_{runtime_dir_.path()};
    std::unique_ptr<trellis::AtspiBridge> bridge_;
};

TEST_F(WindowAtspiTest, TheClientReadsTheButtonsLabelsStatesAndTheProgressValue) {
    window_.set_state(UpdateState::Updating);
    window_.set_status("Connecting...");
    window_.set_indeterminate(false);
    window_.set_progress(0.25f);
    EXPECT_EQ(serve_client({}), "application 'Orvane Firmware Update'\n"
                                "  frame 'Orvane Firmware Update'\n"
                                "    push button '' enabled click\n"
                                "    label '1/4 Connecting...'\n"
                                "    progress bar '' 0.25 in 0..1\n"
                                "    push button 'Start' disabled click\n"
                                "    push button 'Exit' disabled click\n");
}

TEST_F(WindowAtspiTest, ABusyProgressBarIsIndeterminate) {
    window_.set_state(UpdateState::Updating);
    window_.set_indeterminate(true);
    window_.set_progress(0.5f);
    EXPECT_THAT(serve_client({}), HasSubstr("    progress bar '' 0 in 0..1 indeterminate\n"));
}

TEST_F(WindowAtspiTest, PressingStartInStateReadyFiresStartClicked) {
    int clicks = 0;
    window_.on_start_clicked([&] { ++clicks; });
    window_.set_state(UpdateState::Ready);
    std::string output = serve_client({"Start"});
    EXPECT_THAT(output, HasSubstr("    push button 'Start' enabled click\n"));
    EXPECT_THAT(output, HasSubstr("pressed Start: True\n"));
    EXPECT_EQ(clicks, 1);
}

// The pointer cannot press a disabled Start, but assistive technology can: in state failed
// that is how a new update begins.
TEST_F(WindowAtspiTest, PressingTheDisabledStartInStateFailedFiresStartClicked) {
    int clicks = 0;
    window_.on_start_clicked([&] { ++clicks; });
    window_.set_state(UpdateState::Failed);
    window_.set_error_message("Failed to update UI: Timeout");
    std::string output = serve_client({"Start"});
    EXPECT_THAT(output, HasSubstr("    label 'Failed to update UI: Timeout'\n"));
    EXPECT_THAT(output, HasSubstr("    push button 'Start' disabled click\n"));
    EXPECT_THAT(output, HasSubstr("pressed Start: True\n"));
    EXPECT_EQ(clicks, 1);
}

} // namespace
} // namespace tessaly::testing_ui
