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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "testing/private_bus.h"
#include "testing/private_network.h"
#include "testing/run_to_end.h"
#include "testing/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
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

    // `runner`, when given, is a command that runs the program (its path follows it).
    Program(const std::vector<std::string>& env, StandardError standard_error = StandardError::Read,
            const std::vector<std::string>& runner = {}) {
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
        std::vector<std::string> words = runner;
        words.push_back(ORVANE_UPDATER_PATH);
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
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
// What the log says once the version check has ended without a synth.
constexpr std::string_view NO_SYNTH_LINE =
    "ERROR [tessaly] Failed to open MIDI connection to check version: DeviceNotFoundError";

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
        start_servers();
        // The program claims a machine-wide name: programs of tests that run beside this one
        // must not meet it.
        if (!testing_support::enter_private_network())
            std::fprintf(stderr, "No network namespace of the test's own: programs of tests "
                                 "running side by side may take each other for a second "
                                 "instance.\n");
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

    // Servers the program reaches start before the test leaves the machine's network, so that
    // a look from outside the test (xdpyinfo, a screenshot) reaches them as a desktop's would.
    // Their display numbers are the test's own either way (see xvfb.h): a repeated test starts
    // its next server from inside the network it entered before.
    virtual void start_servers() {}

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

// Runs the accessibility client (atspi_client.py: reads the application's accessible tree and
// may press one of its buttons) to its end with the given environment; what it printed.
std::string run_atspi_client(const std::vector<std::string>& env,
                             const std::vector<std::string>& arguments) {
    // The client has deadlines of its own; run_to_end's limit guards against a hung interpreter.
    std::vector<std::string> words = {"/usr/bin/python3", ATSPI_CLIENT, "Orvane Firmware Update"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return testing_support::run_to_end(words, environment(env));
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
    const std::string log = read_file(log_path());
    const std::string record = "ERROR [support::fatal] thread 'main' panicked at 'Failed to "
                               "create the window: BackendUnavailable(\"The X display " +
                               name + " does not answer within 5 s\")': ";
    const std::size_t at = log.find(record);
    ASSERT_NE(at, std::string::npos) << log;
    // The source file as seen from the source root, as a user's log shows it in a bug report.
    const std::string place =
        log.substr(at + record.size(), log.find('\n', at) - at - record.size());
    EXPECT_THAT(place, MatchesRegex("tessaly/src/[a-z_]+\\.cpp:[0-9]+"));
}

class ProgramOnDisplay : public ProgramTest {
protected:
    void SetUp() override {
        if (!testing_support::Xvfb::available())
            GTEST_SKIP() << "no Xvfb here";
        ProgramTest::SetUp();
        ASSERT_TRUE(display_) << xvfb_.failure();
    }
    void start_servers() override { display_ = xvfb_.start(); }
    std::string display_entry() const { return "DISPLAY=" + *display_; }

    testing_support::Xvfb xvfb_;
    std::optional<std::string> display_;
};

// Whoever starts the second updater, with whatever home folder: it ends at once, saying why,
// and touches no log file, the first's included.
TEST_F(ProgramOnDisplay, ASecondInstanceLeavesTheFirstsLogAloneAndSaysItIsRunning) {
    Program first({home_entry(), display_entry()});
    ASSERT_TRUE(first.started());
    // The version check starts once the window exists; without a synth it ends at once.
    ASSERT_TRUE(wait_for_log_line(NO_SYNTH_LINE)) << read_file(log_path());
    const std::string before = read_file(log_path());

    struct Case {
        std::string name;
        std::string home;
        std::vector<std::string> runner;
    };
    std::vector<Case> cases = {
        {"same home", "", {}},
        {"another home", "other-home", {}},
    };
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0)
        cases.push_back(
            {"another user",
             "nobodys-home",
             {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = home_ / c.home;
        // Writable by the user "nobody" too, so that only the running updater stops the second.
        fs::create_directories(home);
        if (!c.home.empty())
            fs::permissions(home, fs::perms::all);
        Program second({"HOME=" + home.string(), display_entry()}, Program::StandardError::Read,
                       c.runner);
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait(PROMPTLY), 101);
        EXPECT_EQ(second.standard_error(), "Orvane Firmware Update is already running.\n");
        EXPECT_EQ(read_file(log_path()), before);
        if (!c.home.empty()) {
            EXPECT_TRUE(fs::is_empty(home));
        }
    }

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
        ASSERT_TRUE(wait_for_log_line(NO_SYNTH_LINE)) << read_file(log_path());
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(PROMPTLY), 0);
    }
}

TEST_F(ProgramOnDisplay, LosingTheDisplayEndsTheProgramWithOneFatalRecord) {
    Program program({home_entry(), display_entry()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for_log_line(NO_SYNTH_LINE)) << read_file(log_path());
    xvfb_.kill_now();
    EXPECT_EQ(program.wait(PROMPTLY), 101);
    const std::string log = read_file(log_path());
    // Whichever thread next touches the display finds it gone: the window's loop, or the version
    // check's thread while it hands its result to the window, as it may for a user too.
    const std::string loss =
        " panicked at 'Lost the connection to the X display " + *display_ + "': ";
    const std::size_t at = log.find(loss);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(at, log.rfind(loss)) << "one record only";
    const std::size_t line = log.rfind('\n', at) + 1;
    EXPECT_THAT(log.substr(line, at - line),
                MatchesRegex("ERROR \\[support::fatal\\] thread '(main|<unnamed>)'"));
}

// The program's window on a display set to 150 %, as the desktop publishes it: Xft.dpi 144 in
// the X resources (what `xrdb -merge` puts on the root window), looked at and clicked from
// outside the way a user's pointer would.
class ProgramOnScaledDisplay : public ProgramOnDisplay {
protected:
    void SetUp() override {
        ProgramOnDisplay::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        x_ = XOpenDisplay(display_->c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        if (x_ != nullptr)
            XCloseDisplay(x_);
        ProgramOnDisplay::TearDown();
    }

    void load_resources(const std::string& resources) {
        XChangeProperty(x_, DefaultRootWindow(x_), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                        static_cast<int>(resources.size()));
        XSync(x_, False);
    }

    // The program's viewable window, or 0 once `limit` has passed.
    Window wait_for_window(std::chrono::milliseconds limit = PROMPTLY) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Window found = find_viewable(DefaultRootWindow(x_)))
                return found;
            std::this_thread::sleep_for(20ms);
        }
        return 0;
    }

    std::pair<int, int> size_of(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(x_, window, &attributes);
        return {attributes.width, attributes.height};
    }

    // A press and release of the left button at (x, y) of the window, in its pixels, after the
    // pointer has moved there.
    void click(Window window, int x, int y) {
        XEvent motion{};
        motion.xmotion.type = MotionNotify;
        motion.xmotion.window = window;
        motion.xmotion.root = DefaultRootWindow(x_);
        motion.xmotion.x = motion.xmotion.x_root = x;
        motion.xmotion.y = motion.xmotion.y_root = y;
        motion.xmotion.same_screen = True;
        XSendEvent(x_, window, True, PointerMotionMask, &motion);
        for (int type : {ButtonPress, ButtonRelease}) {
            XEvent button{};
            button.xbutton.type = type;
            button.xbutton.window = window;
            button.xbutton.root = DefaultRootWindow(x_);
            button.xbutton.x = button.xbutton.x_root = x;
            button.xbutton.y = button.xbutton.y_root = y;
            button.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
            button.xbutton.button = Button1;
            button.xbutton.same_screen = True;
            XSendEvent(x_, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                       &button);
        }
        XSync(x_, False);
    }

    Display* x_ = nullptr;

private:
    Window find_viewable(Window parent) {
        Window root = 0;
        Window up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(x_, parent, &root, &up, &children, &count) == 0)
            return 0;
        Window found = 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes{};
            if (XFetchName(x_, children[i], &name) != 0 && name != nullptr) {
                if (std::string_view(name) == "Orvane Firmware Update" &&
                    XGetWindowAttributes(x_, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable)
                    found = children[i];
                XFree(name);
            }
            if (found == 0)
                found = find_viewable(children[i]);
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }
};

TEST_F(ProgramOnScaledDisplay, At150PercentTheWindowIs600By450AndStartIsPressedWhereItIsDrawn) {
    load_resources("Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n");
    Program program({home_entry(), display_entry()});
    ASSERT_TRUE(program.started());
    // Start shows once the version check has ended; without a synth it ends at once.
    ASSERT_TRUE(wait_for_log_line(NO_SYNTH_LINE)) << read_file(log_path());
    const Window window = wait_for_window();
    ASSERT_NE(window, 0U) << "no viewable window titled \"Orvane Firmware Update\"";
    EXPECT_EQ(size_of(window), (std::pair{600, 450}));

    // Start lies at logical (16, 217) and is at least 32 wide and 44 high: its logical point
    // (36, 239), scaled. The window draws the ready panel as soon as the check has ended, but the
    // click may come before the frame that shows Start: it is tried until the update starts.
    const auto deadline = std::chrono::steady_clock::now() + PROMPTLY;
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        click(window, 54, 358);
        started = wait_for_log_line("DEBUG [tessaly] Updating USB firmware", 500ms);
    }
    EXPECT_TRUE(started) << read_file(log_path());
    program.signal(SIGTERM);
    EXPECT_NE(program.wait(PROMPTLY), std::nullopt);
}

TEST_F(ProgramOnScaledDisplay, WithoutAReadableXftDpiTheWindowStays400By300) {
    for (const std::string resources : {"", "Xft.dpi:\tlarge\n", "Xft.dpi:\t0\n"}) {
        SCOPED_TRACE(resources);
        fs::remove(log_path());
        load_resources(resources);
        Program program({home_entry(), display_entry()});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(wait_for_log_line(NO_SYNTH_LINE)) << read_file(log_path());
        const Window window = wait_for_window();
        ASSERT_NE(window, 0U) << "no viewable window titled \"Orvane Firmware Update\"";
        EXPECT_EQ(size_of(window), (std::pair{400, 300}));
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(PROMPTLY), 0);
    }
}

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
                          "answer within 5 s\n"));

    const std::string seen = run_atspi_client(bus_env, {"Exit"});
    EXPECT_THAT(seen, HasSubstr("    label 'Unknown'"));
    EXPECT_THAT(seen, HasSubstr("    push button 'Start' enabled click\n"));
    // Exit ends the program at once, often before the press is answered: that the program
    // ends with 0 is the answer that counts.
    EXPECT_THAT(seen, HasSubstr("push button 'Exit' enabled click\n"));
    EXPECT_EQ(program.wait(PROMPTLY), 0);
    fs::remove(jack_socket);
}

} // namespace
