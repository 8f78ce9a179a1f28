// The real program as a child process: what it does with its standard error, its log file and
// its exit code when it cannot start, when it already runs, or when a peer lets it down; and,
// through the desktop's accessibility service, what its window shows then.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/private_bus.h"
#include "testing/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view LOG_RELATIVE = ".local/share/Halcyra/Orvane Firmware Update.log";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The environment a desktop session would give, reduced to what the test decides: no display
// and no session bus unless given, and the sanitizers' settings passed on.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};
    for (const char* name :
         {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    for (const std::string& entry : extra) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

// One run of the updater. Its standard error is a pipe that the test reads, or one whose
// reading end is already closed.
class Program {
public:
    enum class StandardError { Read, ClosedPipe };

    Program(const std::vector<std::string>& env,
            StandardError standard_error = StandardError::Read) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        if (standard_error == StandardError::ClosedPipe) {
            ::close(fds[0]);
            fds[0] = -1;
        }
        std::vector<std::string> entries = environment(env);
        std::vector<char*> envp;
        for (std::string& e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        char* argv[] = {const_cast<char*>(ORVANE_UPDATER_PATH), nullptr};
        if (posix_spawn(&pid_, ORVANE_UPDATER_PATH, &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        stderr_fd_ = fds[0];
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stderr_fd_ >= 0)
            ::close(stderr_fd_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }

    // The exit code (128 + the signal when a signal ended it), or nothing when it still runs
    // after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            drain_stderr();
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        drain_stderr();
        return status_;
    }

    void signal(int number) { ::kill(pid_, number); }
    const std::string& standard_error() const { return stderr_; }

private:
    void drain_stderr() {
        if (stderr_fd_ < 0)
            return;
        for (;;) {
            pollfd ready{stderr_fd_, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0)
                return;
            char buffer[4096];
            ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(stderr_fd_);
                stderr_fd_ = -1;
                return;
            }
            stderr_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> status_;
    std::string stderr_;
};

// How long a child may take for what should take well under a second; generous for the
// sanitizer builds.
constexpr auto PROMPTLY = 30s;

// A peer that takes connections and never says a word: the kernel completes every connection
// into the listening socket's backlog, and nothing ever reads or answers.
class SilentPeer {
public:
    // On a Unix socket at `path`.
    explicit SilentPeer(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listen_on(reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // On the first free TCP port of the local host from `first_port` on.
    explicit SilentPeer(int first_port) {
        for (int port = first_port; port < first_port + 100 && !listening_; ++port) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            listen_on(reinterpret_cast<sockaddr*>(&address), sizeof address);
            if (listening_)
                port_ = port;
        }
    }
    ~SilentPeer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    bool listening() const { return listening_; }
    int port() const { return port_; }

private:
    void listen_on(const sockaddr* address, socklen_t size) {
        listening_ = fd_ >= 0 && ::bind(fd_, address, size) == 0 && ::listen(fd_, 64) == 0;
    }

    int fd_ = -1;
    int port_ = 0;
    bool listening_ = false;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("program-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(home_, fs::perms::owner_all, ignored);
        fs::remove_all(home_, ignored);
    }

    fs::path log_path() const { return home_ / LOG_RELATIVE; }
    std::string home_entry() const { return "HOME=" + home_.string(); }

    // Waits until the log holds `line`; false when it does not within `limit`.
    bool wait_for_log_line(std::string_view line, std::chrono::milliseconds limit = PROMPTLY) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(log_path()).find(std::string(line) + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    fs::path home_;
};

// A fresh, short directory (bus sockets must fit a Unix socket's path), removed afterwards.
class ShortTempDir {
public:
    ShortTempDir() {
        std::string pattern = "/tmp/orvane-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ShortTempDir() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Ends, when destroyed, every process that still runs with `runtime_dir` as its
// XDG_RUNTIME_DIR: the services a private bus activated for the test (the accessibility
// registry outlives the bus it served).
class RuntimeDirServices {
public:
    explicit RuntimeDirServices(std::string runtime_dir)
        : entry_("XDG_RUNTIME_DIR=" + std::move(runtime_dir)) {}
    ~RuntimeDirServices() {
        std::error_code error;
        for (const auto& process : fs::directory_iterator("/proc", error)) {
            const std::string name = process.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string environ = read_file(process.path() / "environ");
            std::size_t at = 0;
            for (std::size_t end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1)
                if (environ.compare(at, end - at, entry_) == 0) {
                    ::kill(std::stoi(name), SIGTERM);
                    break;
                }
        }
    }
    RuntimeDirServices(const RuntimeDirServices&) = delete;
    RuntimeDirServices& operator=(const RuntimeDirServices&) = delete;

private:
    std::string entry_;
};

// Runs the accessibility client (atspi_client.py: reads the application's accessible tree and
// may press one of its buttons) to its end with the given environment; what it printed.
std::string run_atspi_client(const std::vector<std::string>& env,
                             const std::vector<std::string>& arguments) {
    std::vector<std::string> entries = environment(env);
    std::vector<char*> envp;
    for (std::string& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The client has deadlines of its own; `timeout` only guards against a hung interpreter.
    std::vector<std::string> words = {"timeout", "120", "/usr/bin/python3", ATSPI_CLIENT,
                                      "Orvane Firmware Update"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), envp.data());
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

TEST_F(ProgramTest, AClosedStandardErrorLosesTheCopyButNotTheProgramOrItsLog) {
    // Without a display the window cannot be made: the first ERROR record goes to a standard
    // error whose reader is gone.
    Program program({home_entry()}, Program::StandardError::ClosedPipe);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(PROMPTLY), 101);
    const std::string log = read_file(log_path());
    EXPECT_THAT(log,
                StartsWith("INFO [tessaly] Firmware version 1.3.1\n"
                           "ERROR [support::fatal] thread 'main' panicked at 'Failed to create "
                           "the window: "));
    EXPECT_THAT(log, EndsWith("\n"));
}

// Each way the log file cannot be had: the program says why, ends with 101 and leaves no log.
TEST_F(ProgramTest, AStartUpFailureBeforeTheLogExistsIsExplainedOnStandardError) {
    const fs::path plain_file = home_ / "plain-file";
    std::ofstream(plain_file) << "not a folder";
    const fs::path log_folder = home_ / "folder-home";
    fs::create_directories(log_folder / LOG_RELATIVE);
    // Permissions do not stop the superuser; the kernel's own file systems still do.
    const fs::path locked = home_ / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string unwritable = ::geteuid() == 0 ? "/sys" : locked.string();

    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string says;
    };
    const std::string NO_FOLDER = "Orvane Firmware Update cannot start: the local application "
                                  "data folder is not known";
    const Case cases[] = {
        {"HOME unset", {}, NO_FOLDER},
        {"HOME empty", {"HOME="}, NO_FOLDER},
        {"HOME relative", {"HOME=relative/home"}, NO_FOLDER},
        {"HOME a file",
         {"HOME=" + plain_file.string()},
         "Orvane Firmware Update cannot start: the log file \"" + plain_file.string() +
             "/.local/share/Halcyra/Orvane Firmware Update.log\" cannot be opened: Not a "
             "directory.\n"},
        {"data folder unwritable",
         {home_entry(), "XDG_DATA_HOME=" + unwritable},
         "Orvane Firmware Update cannot start: the log file \"" + unwritable +
             "/Halcyra/Orvane Firmware Update.log\" cannot be opened: "},
        {"log path a folder",
         {"HOME=" + log_folder.string()},
         "Orvane Firmware Update cannot start: the log file \"" +
             (log_folder / LOG_RELATIVE).string() + "\" cannot be opened: Is a directory.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(c.env);
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.wait(PROMPTLY), 101);
        EXPECT_THAT(program.standard_error(), StartsWith(c.says));
        EXPECT_THAT(program.standard_error(), EndsWith(".\n"));
    }
    EXPECT_FALSE(fs::exists(home_ / ".local"));
    EXPECT_TRUE(fs::is_directory(log_folder / LOG_RELATIVE));
    EXPECT_TRUE(fs::is_empty(log_folder / LOG_RELATIVE));
}

TEST_F(ProgramTest, AnXDisplayThatNeverAnswersEndsTheStartInsteadOfWaitingForIt) {
    // X displays N listen on TCP port 6000 + N.
    SilentPeer display(6050);
    ASSERT_TRUE(display.listening());
    const std::string name = "127.0.0.1:" + std::to_string(display.port() - 6000);
    Program program({home_entry(), "DISPLAY=" + name});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(PROMPTLY), 101);
    EXPECT_THAT(read_file(log_path()),
                HasSubstr("ERROR [support::fatal] thread 'main' panicked at 'Failed to create the "
                          "window: BackendUnavailable(\"The X display " +
                          name + " does not answer within 5 s\")'"));
}

class ProgramOnDisplay : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        display_ = xvfb_.start();
        if (!display_)
            GTEST_SKIP() << "Xvfb cannot start here";
    }
    std::string display_entry() const { return "DISPLAY=" + *display_; }

    testing_support::Xvfb xvfb_;
    std::optional<std::string> display_;
};

TEST_F(ProgramOnDisplay, ASecondInstanceLeavesTheFirstsLogAloneAndSaysItIsRunning) {
    Program first({home_entry(), display_entry()});
    ASSERT_TRUE(first.started());
    // The version check starts once the window exists; without a synth it ends at once.
    ASSERT_TRUE(wait_for_log_line("ERROR [tessaly] Failed to open MIDI connection to check "
                                  "version: DeviceNotFoundError"))
        << read_file(log_path());
    const std::string before = read_file(log_path());

    Program second({home_entry(), display_entry()});
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(PROMPTLY), 101);
    EXPECT_EQ(second.standard_error(), "Orvane Firmware Update is already running.\n");
    EXPECT_EQ(read_file(log_path()), before);

    // The first one runs on, and a terminal's interrupt closes its window.
    EXPECT_EQ(first.wait(0ms), std::nullopt);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(PROMPTLY), 0);
}

// SDL_Init connects to the session bus, then (when that answered) to the system bus, and waits
// for each one's first answer without end.
TEST_F(ProgramOnDisplay, ABusThatNeverAnswersOnlyDelaysTheWindow) {
    const fs::path runtime_dir = home_ / "runtime";
    fs::create_directories(runtime_dir);
    testing_support::PrivateBus session(runtime_dir.string());
    if (session.address().empty())
        GTEST_SKIP() << "no dbus-daemon here";
    const fs::path socket = home_ / "silent-bus";
    SilentPeer silent(socket);
    ASSERT_TRUE(silent.listening());
    const std::string silent_address = "unix:path=" + socket.string();

    struct Case {
        std::string name;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"session bus silent", {"DBUS_SESSION_BUS_ADDRESS=" + silent_address}},
        {"system bus silent",
         {"DBUS_SESSION_BUS_ADDRESS=" + session.address(),
          "DBUS_SYSTEM_BUS_ADDRESS=" + silent_address, "XDG_RUNTIME_DIR=" + runtime_dir.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The line awaited below must come from this run.
        fs::remove(log_path());
        std::vector<std::string> env = c.env;
        env.push_back(home_entry());
        env.push_back(display_entry());
        Program program(env);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(wait_for_log_line("ERROR [tessaly] Failed to open MIDI connection to check "
                                      "version: DeviceNotFoundError"))
            << read_file(log_path());
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(PROMPTLY), 0);
    }
}

TEST_F(ProgramOnDisplay, LosingTheDisplayEndsTheProgramWithOneFatalRecord) {
    Program program({home_entry(), display_entry()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for_log_line("ERROR [tessaly] Failed to open MIDI connection to check "
                                  "version: DeviceNotFoundError"))
        << read_file(log_path());
    xvfb_.kill_now();
    EXPECT_EQ(program.wait(PROMPTLY), 101);
    const std::string log = read_file(log_path());
    const std::string record = "ERROR [support::fatal] thread 'main' panicked at 'Lost the "
                               "connection to the X display " +
                               *display_ + "': ";
    EXPECT_THAT(log, HasSubstr("\n" + record));
    EXPECT_EQ(log.find(record), log.rfind(record)) << "one record only";
}

constexpr std::string_view NO_SYNTH_LINE =
    "ERROR [tessaly] Failed to open MIDI connection to check version: DeviceNotFoundError";

// ALSA, JACK and RtMidi explain at length that there is no sequencer and no JACK server; that
// goes to the log, and standard error carries the program's own ERROR record alone.
TEST_F(ProgramOnDisplay, AStartWithoutASynthWritesOnlyItsOwnRecordsToStandardError) {
    Program program({home_entry(), display_entry()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for_log_line(NO_SYNTH_LINE)) << read_file(log_path());
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(PROMPTLY), 0);
    EXPECT_EQ(program.standard_error(), std::string(NO_SYNTH_LINE) + "\n");
}

// SDL would wait for each bus in turn; the program asks both at once and waits once.
TEST_F(ProgramOnDisplay, TwoSilentBusesDelayTheWindowByOneWaitNotTwo) {
    const fs::path socket = home_ / "silent-bus";
    SilentPeer silent(socket);
    ASSERT_TRUE(silent.listening());
    const std::string silent_address = "unix:path=" + socket.string();
    const auto started = std::chrono::steady_clock::now();
    Program program({home_entry(), display_entry(), "DBUS_SESSION_BUS_ADDRESS=" + silent_address,
                     "DBUS_SYSTEM_BUS_ADDRESS=" + silent_address});
    ASSERT_TRUE(program.started());
    // One wait of 5 s, and the window's first frame, start the version check.
    EXPECT_TRUE(wait_for_log_line(NO_SYNTH_LINE, 8s)) << read_file(log_path());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(PROMPTLY), 0);
}

// A JACK server that takes the connection and never answers, as one whose registry lock a
// stopped client holds: the version check gives up on it after a few seconds, the window
// offers Start, and Exit ends the program although the question to JACK is still out.
TEST_F(ProgramOnDisplay, AMidiSystemThatNeverAnswersStillLeadsToStartAndExit) {
    if (fs::exists("/dev/snd/seq"))
        GTEST_SKIP() << "an ALSA sequencer answers here, so JACK is never asked";
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3 for the accessibility client";
    ShortTempDir runtime_dir;
    ASSERT_FALSE(runtime_dir.path().empty());
    RuntimeDirServices services(runtime_dir.path());
    testing_support::PrivateBus session(runtime_dir.path());
    if (session.address().empty())
        GTEST_SKIP() << "no dbus-daemon here";
    // libjack finds its server at /dev/shm/jack_<server name>_<user id>_0.
    const std::string server = "orvane-silent-" + std::to_string(::getpid());
    const fs::path jack_socket =
        "/dev/shm/jack_" + server + "_" + std::to_string(::getuid()) + "_0";
    fs::remove(jack_socket);
    SilentPeer jack(jack_socket);
    ASSERT_TRUE(jack.listening());
    const std::vector<std::string> bus_env = {"DBUS_SESSION_BUS_ADDRESS=" + session.address(),
                                              "XDG_RUNTIME_DIR=" + runtime_dir.path()};
    std::vector<std::string> env = bus_env;
    env.insert(env.end(), {home_entry(), display_entry(), "JACK_DEFAULT_SERVER=" + server});

    const auto started = std::chrono::steady_clock::now();
    Program program(env);
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(wait_for_log_line(NO_SYNTH_LINE, 10s)) << read_file(log_path());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_THAT(read_file(log_path()),
                HasSubstr("TRACE [kestrin_core::midi_connection] The MIDI system does not "
                          "answer within 3 s\n"));

    const std::string seen = run_atspi_client(bus_env, {"Exit"});
    EXPECT_THAT(seen, HasSubstr("    label 'Unknown'"));
    EXPECT_THAT(seen, HasSubstr("    push button 'Start' enabled click\n"));
    EXPECT_THAT(seen, HasSubstr("pressed Exit: True\n"));
    EXPECT_EQ(program.wait(PROMPTLY), 0);
    fs::remove(jack_socket);
}

} // namespace
