// The updater window as a real assistive-technology client sees it through the AT-SPI bridge:
// pyatspi on a session bus of the test's own, with the desktop's accessibility bus launcher and
// registry. Skips itself when those cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/private_bus.h"
#include "testing/run_to_end.h"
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

// Asks the launcher on `session` for the accessibility bus, which starts it; its address.
std::optional<std::string> accessibility_bus(const std::string& session) {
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
    std::optional<std::string> result;
    if (ok)
        result = address;
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return result;
}

// A connection of its own on the accessibility bus that counts every AT-SPI event the
// application sends: events are broadcast, so a match rule sees them all, asked for by a
// listener or not. (The registry sends some of its own, about its desktop.)
class EventCounter {
public:
    explicit EventCounter(const std::string& address) {
        sd_bus* raw = nullptr;
        if (sd_bus_new(&raw) < 0)
            return;
        bus_ = raw;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0 ||
            sd_bus_set_method_call_timeout(bus_, LAUNCHER_TIMEOUT_USEC) < 0 ||
            sd_bus_add_match(bus_, nullptr, "type='signal',interface='org.a11y.atspi.Event.Object'",
                             &EventCounter::counted, this) < 0)
            return;
        ready_ = true;
    }
    ~EventCounter() { sd_bus_flush_close_unref(bus_); }

    bool ready() const { return ready_; }
    int count() {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        return count_;
    }

    // The bus name of the application the registry embedded first, once it has; nothing when
    // it has not within `timeout`.
    std::optional<std::string> embedded_application(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            sd_bus_message* reply = nullptr;
            const char* name = nullptr;
            const char* path = nullptr;
            if (sd_bus_call_method(bus_, "org.a11y.atspi.Registry",
                                   "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
                                   "GetChildren", nullptr, &reply, "") >= 0 &&
                sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(so)") > 0 &&
                sd_bus_message_read(reply, "(so)", &name, &path) > 0) {
                application_ = name;
                sd_bus_message_unref(reply);
                return application_;
            }
            sd_bus_message_unref(reply);
            ::usleep(20'000);
        }
        return std::nullopt;
    }

    // A question to the application: it has read every message sent to it before.
    bool ask(const std::string& application) {
        sd_bus_message* reply = nullptr;
        const int rc =
            sd_bus_call_method(bus_, application.c_str(), "/org/a11y/atspi/accessible/root",
                               "org.a11y.atspi.Accessible", "GetRole", nullptr, &reply, "");
        sd_bus_message_unref(reply);
        return rc >= 0;
    }

    bool register_listener(const char* event) {
        return sd_bus_call_method(bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                  "org.a11y.atspi.Registry", "RegisterEvent", nullptr, nullptr,
                                  "sass", event, 0, "") >= 0;
    }

    // Waits up to `timeout` for the count to reach `at_least`.
    int wait_for(int at_least, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count() < at_least && std::chrono::steady_clock::now() < deadline)
            sd_bus_wait(bus_, 20'000); // microseconds
        return count();
    }

private:
    static int counted(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<EventCounter*>(data);
        const char* sender = sd_bus_message_get_sender(message);
        if (sender != nullptr && sender == self->application_)
            ++self->count_;
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::string application_;
    bool ready_ = false;
    int count_ = 0;
};

// The environment of a client that sees only the test's session bus.
std::vector<std::string> client_environment(const std::string& session) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view e = *entry;
        if (!e.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !e.starts_with("DISPLAY=") &&
            !e.starts_with("AT_SPI_BUS_ADDRESS="))
            environment.emplace_back(e);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + session);
    return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Runs the client to its end and returns what it printed.
std::string run_client(const std::string& session, const std::vector<std::string>& arguments) {
    // The client has deadlines of its own; run_to_end's limit guards against a hung interpreter.
    std::vector<std::string> argv_text = {"/usr/bin/python3", ATSPI_CLIENT};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    return testing_support::run_to_end(argv_text, client_environment(session));
}

// The client in its listening mode, spoken to line by line while the window changes.
class ListeningClient {
public:
    static constexpr std::chrono::seconds FINISH_LIMIT{10};

    ListeningClient(const std::string& session, std::string_view application) {
        std::vector<std::string> environment = client_environment(session);
        std::vector<std::string> argv_text = {"/usr/bin/python3", ATSPI_CLIENT,
                                              std::string(application), "--events"};
        int input[2];
        int output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        // A group of its own, so that a stuck client goes with whatever it started.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> argv = pointers(argv_text);
        std::vector<char*> envp = pointers(environment);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        to_client_ = input[1];
        from_client_ = output[0];
    }
    ~ListeningClient() {
        finish();
        ::close(from_client_);
    }

    // The next line the client prints, without its line feed; none after `timeout` or its end.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string result = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return result;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{from_client_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(from_client_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Ends its input and waits for it, at most FINISH_LIMIT; returns what it printed since the
    // last line() and whether it exited cleanly, or that it was stuck and killed.
    std::string finish() {
        if (pid_ < 0)
            return buffer_;
        ::close(to_client_);
        const auto deadline = std::chrono::steady_clock::now() + FINISH_LIMIT;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{from_client_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[4096];
            const ssize_t n = ::read(from_client_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        int status = 0;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            buffer_ += "did not end within " + std::to_string(FINISH_LIMIT.count()) +
                       " s of its input's end and was killed\n";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            buffer_ += "exit status " + std::to_string(status) + "\n";
        }
        pid_ = -1;
        return std::exchange(buffer_, {});
    }

private:
    pid_t pid_ = -1;
    int to_client_ = -1;
    int from_client_ = -1;
    std::string buffer_;
};

class WindowAtspiTest : public WindowFixture {
protected:
    void SetUp() override {
        if (bus_.address().empty())
            GTEST_SKIP() << "dbus-daemon could not be started";
        if (::access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3 for the client";
        accessibility_bus_ = accessibility_bus(bus_.address());
        if (!accessibility_bus_)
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

    // Runs `drive` on a thread of its own while the window's event loop runs here; the loop
    // ends when `drive` has.
    void serve_while(const std::function<void()>& drive) {
        std::thread driver([&] {
            drive();
            (void)platform().post([this] { (void)native_.hide(); });
        });
        auto ran = platform().run_event_loop();
        driver.join();
        EXPECT_TRUE(ran.has_value());
    }

    // From the driving thread: changes the window in one job, as one of the worker's would.
    void apply(std::function<void(const UpdaterWindow&)> change) {
        (void)platform().post([this, change = std::move(change)] { change(window_); });
    }

    // From the driving thread: returns once the jobs posted so far have run, and then the
    // jobs that they posted in turn (such as the look for accessible changes) as well.
    void settle() {
        std::promise<void> done;
        (void)platform().post([&] { (void)platform().post([&] { done.set_value(); }); });
        done.get_future().wait();
    }

    RuntimeDir runtime_dir_;
    testing_support::PrivateBus bus_{runtime_dir_.path()};
    std::optional<std::string> accessibility_bus_;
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
                                "    label '1/4 Connecting...' live\n"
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
    EXPECT_THAT(output, HasSubstr("    label 'Failed to update UI: Timeout' live\n"));
    EXPECT_THAT(output, HasSubstr("    push button 'Start' disabled click\n"));
    EXPECT_THAT(output, HasSubstr("pressed Start: True\n"));
    EXPECT_EQ(clicks, 1);
}

// One step of a simulated update: what the worker's job changes, and the events a listening
// screen reader then hears, in order. A step that changes nothing is heard as nothing: the
// next step's events must come next.
struct UpdateStep {
    std::function<void(const UpdaterWindow&)> change;
    std::vector<std::string> heard;
};

std::vector<UpdateStep> simulated_update() {
    const std::string name = "object:property-change:accessible-name label ";
    const std::string value = "object:property-change:accessible-value progress bar ";
    const std::string showing = "object:state-changed:showing ";
    auto status = [](std::int32_t stage, std::string text) {
        return [stage, text](const UpdaterWindow& w) {
            w.set_stage(stage);
            w.set_stage_count(4);
            w.set_status(text);
        };
    };
    return {
        {[](const UpdaterWindow& w) {
             w.set_state(UpdateState::Updating);
             w.set_stage(1);
             w.set_stage_count(4);
             w.set_status("Copying...");
             w.set_indeterminate(true);
         },
         // The ready panel's five texts go, last first; the status line and the bar come.
         {showing + "0", showing + "0", showing + "0", showing + "0", showing + "0",
          showing + "1 label '1/4 Copying...'", showing + "1 progress bar ''"}},
        {status(2, "Connecting..."), {name + "'2/4 Connecting...'"}},
        {status(2, "Connecting..."), {}},
        {[](const UpdaterWindow& w) {
             w.set_status("Erasing...");
             w.set_indeterminate(false);
             w.set_progress(0.0f);
         },
         {name + "'2/4 Erasing...'", value + "0"}},
        {[](const UpdaterWindow& w) { w.set_progress(0.25f); }, {value + "0.25"}},
        {[](const UpdaterWindow& w) {
             w.set_progress(0.25f);
             w.set_status("Erasing...");
             w.set_indeterminate(false);
         },
         {}},
        {[](const UpdaterWindow& w) {
             w.set_status("Programming...");
             w.set_progress(0.5f);
         },
         {name + "'2/4 Programming...'", value + "0.5"}},
        {[](const UpdaterWindow& w) {
             w.set_stage(3);
             w.set_progress(0.0f);
         },
         {name + "'3/4 Programming...'", value + "0"}},
        {[](const UpdaterWindow& w) { w.set_progress(1.0f); }, {value + "1"}},
        {[](const UpdaterWindow& w) {
             w.set_stage(4);
             w.set_progress(0.0f);
         },
         {name + "'4/4 Programming...'", value + "0"}},
        {[](const UpdaterWindow& w) { w.set_state(UpdateState::Done); },
         {showing + "0", showing + "0", showing + "1 label 'All done, bleep away!'"}},
    };
}

constexpr std::chrono::seconds EVENT_TIMEOUT{30};

TEST_F(WindowAtspiTest, AListeningClientHearsEachStageEachValueAndTheDonePanel) {
    ListeningClient client(bus_.address(), WINDOW_TITLE);
    serve_while([&] {
        const std::optional<std::string> first = client.line(EVENT_TIMEOUT);
        ASSERT_EQ(first, "listening");
        int step_number = 0;
        for (const UpdateStep& step : simulated_update()) {
            ++step_number;
            apply(step.change);
            settle();
            for (const std::string& expected : step.heard)
                ASSERT_EQ(client.line(EVENT_TIMEOUT), expected) << "step " << step_number;
        }
        // Stopped while the window is still shown: its closing is no part of the update.
        EXPECT_EQ(client.finish(), "") << "nothing more was heard";
    });
}

// A desktop without a screen reader pays nothing: with no listener registered, the whole
// update sends not one event on the bus; the first registration starts them.
TEST_F(WindowAtspiTest, WithoutAListenerTheBridgeSendsNoEvent) {
    EventCounter counter(*accessibility_bus_);
    ASSERT_TRUE(counter.ready());
    serve_while([&] {
        const std::optional<std::string> application = counter.embedded_application(EVENT_TIMEOUT);
        ASSERT_TRUE(application.has_value()) << "the registry did not embed the application within "
                                             << EVENT_TIMEOUT.count() << " s";
        for (const UpdateStep& step : simulated_update()) {
            apply(step.change);
            settle();
        }
        ASSERT_TRUE(counter.ask(*application));
        EXPECT_EQ(counter.count(), 0);

        // The registry announces the listener before it answers; the application has heard
        // of it once it has answered a question asked after that.
        ASSERT_TRUE(counter.register_listener("object:property-change:accessible-name"));
        ASSERT_TRUE(counter.ask(*application));
        // Panels that come and go are not what it listens for; a new status is.
        apply([](const UpdaterWindow& w) { w.set_state(UpdateState::Updating); });
        settle();
        apply([](const UpdaterWindow& w) { w.set_status("Verifying..."); });
        settle();
        EXPECT_EQ(counter.wait_for(1, EVENT_TIMEOUT), 1) << "the status line's new name alone";
    });
}

} // namespace
} // namespace tessaly::testing_ui
