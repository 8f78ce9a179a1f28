// Start-up, memory and idle cost of the real program, measured from outside as a user meets it,
// next to the floor of our stack: a minimal SDL2 + SDL2_ttf program that shows a 400 x 300
// window with one line of text (startup/floor_window.cpp).
//
// Everything runs on a private Xvfb with no session bus. For each program, in alternating runs:
// the time from exec to its first painted frame (its top-level window mapped and its pixels no
// longer all one colour, read back through X) and its resident memory at that moment. Then, once
// per program, five seconds of idling after it has settled: wake-ups (voluntary context switches
// of all its threads), CPU time, pictures that changed, and its peak resident memory. The
// updater is idle in its ready state (no synthesizer answers, so the version check ends at once);
// the connecting window (startup/connecting_window.cpp) is the updater's window left on the
// "Connecting." animation.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

constexpr int STARTS = 15;
constexpr auto IDLE = 5s;
constexpr auto SETTLE = 1s;
constexpr auto GIVE_UP = 20s;

// Thrown, so that the programs started and the X server are stopped on the way out.
[[noreturn]] void die(const std::string& why) { throw std::runtime_error(why); }

struct Program {
    std::string name;
    std::vector<std::string> argv;
    // A line that the program's log holds once it may be stopped, if any.
    std::string settled_line;
};

// The updater's version check ends with this line when no MIDI system answers. A process killed
// while its MIDI library still sets up can leave JACK's shared registry locked for every later
// JACK client on the machine, so the updater is never stopped before it.
constexpr const char* VERSION_CHECK_ENDED = "Failed to open MIDI connection to check version";

void wait_for_log_line(const std::filesystem::path& log, const std::string& line) {
    const auto until = Clock::now() + GIVE_UP;
    while (Clock::now() < until) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(line) != std::string::npos)
            return;
        std::this_thread::sleep_for(5ms);
    }
    die("the log never said \"" + line + "\"");
}

// A field of /proc/<pid>/status (or of a task's), in its own unit (kB for memory).
long status_field(const std::filesystem::path& status, const std::string& field) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

long process_field(pid_t pid, const std::string& field) {
    return status_field(fmt::format("/proc/{}/status", pid), field);
}

// Voluntary context switches of every thread: each is a time the thread went to sleep and was
// woken again.
long wake_ups(pid_t pid) {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid)))
        total += std::max(0L, status_field(task.path() / "status", "voluntary_ctxt_switches"));
    return total;
}

// Time on a CPU of every thread, in nanoseconds (the scheduler's own account, finer than the
// clock ticks of /proc/<pid>/stat).
long long cpu_nanoseconds(pid_t pid) {
    long long total = 0;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        std::ifstream in(task.path() / "schedstat");
        long long on_cpu = 0;
        if (in >> on_cpu)
            total += on_cpu;
    }
    return total;
}

class XConnection {
public:
    explicit XConnection(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (display_ == nullptr)
            die("cannot open the X display " + name);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    }
    ~XConnection() { XCloseDisplay(display_); }

    // The next top-level window to be mapped.
    std::optional<Window> wait_for_map(Clock::time_point until) {
        while (Clock::now() < until) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MapNotify && !event.xmap.override_redirect)
                    return event.xmap.window;
            }
            pollfd in{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&in, 1, 1);
        }
        return std::nullopt;
    }

    // The window's picture, 0xRRGGBB, or nothing when it cannot be read.
    std::optional<std::vector<std::uint32_t>> picture(Window window) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, window, &attributes) == 0)
            return std::nullopt;
        XImage* image = XGetImage(display_, window, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        if (image == nullptr)
            return std::nullopt;
        std::vector<std::uint32_t> pixels;
        pixels.reserve(static_cast<std::size_t>(attributes.width * attributes.height));
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x)
                pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
        XDestroyImage(image);
        return pixels;
    }

    void drop_events() {
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
    }

private:
    ::Display* display_;
};

bool one_colour(const std::vector<std::uint32_t>& pixels) {
    return std::all_of(pixels.begin(), pixels.end(),
                       [&](std::uint32_t p) { return p == pixels.front(); });
}

class Running {
public:
    Running(const Program& program, const std::string& display, const std::filesystem::path& home) {
        std::vector<std::string> env{
            "DISPLAY=" + display, "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + home.string(),
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "PATH=/usr/bin:/bin",
            // No MIDI system answers, whatever else runs here.
            "JACK_DEFAULT_SERVER=orvane-bench-startup-none", "JACK_NO_START_SERVER=1"};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = program.argv;
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        started_ = Clock::now();
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            die("cannot start " + program.argv[0]);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Running() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

private:
    pid_t pid_ = 0;
    Clock::time_point started_;
};

struct FirstFrame {
    Millis after_exec{};
    double rss_mb = 0;
};

// Starts the program and waits for its first painted frame; the program is left running for
// `then`.
template <typename Then>
FirstFrame first_frame(const Program& program, const std::string& display_name,
                       const std::filesystem::path& home, Then then) {
    XConnection display(display_name);
    display.drop_events();
    Running running(program, display_name, home);
    const auto until = running.started() + GIVE_UP;
    std::optional<Window> window = display.wait_for_map(until);
    if (!window)
        die(program.name + " mapped no window");
    for (;;) {
        if (Clock::now() > until)
            die(program.name + " drew nothing");
        auto pixels = display.picture(*window);
        if (pixels && !pixels->empty() && !one_colour(*pixels))
            break;
    }
    FirstFrame frame{Clock::now() - running.started(),
                     static_cast<double>(process_field(running.pid(), "VmRSS")) / 1024.0};
    then(running, display, *window);
    if (!program.settled_line.empty())
        wait_for_log_line(home / "data" / "Halcyra" / "Orvane Firmware Update.log",
                          program.settled_line);
    return frame;
}

struct Idle {
    double wake_ups_per_second = 0;
    double cpu_percent = 0;
    double pictures_per_second = 0;
    double peak_mb = 0;
};

// Five seconds of the settled program: its wake-ups and CPU time, and how often its picture
// changed (looked at every 20 ms).
Idle idle(const Running& running, XConnection& display, Window window) {
    std::this_thread::sleep_for(SETTLE);
    const long wakes_before = wake_ups(running.pid());
    const long long cpu_before = cpu_nanoseconds(running.pid());
    const auto start = Clock::now();
    std::optional<std::vector<std::uint32_t>> last = display.picture(window);
    int changes = 0;
    while (Clock::now() - start < IDLE) {
        std::this_thread::sleep_for(20ms);
        auto now = display.picture(window);
        if (now && last && *now != *last)
            ++changes;
        last = std::move(now);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long wakes = wake_ups(running.pid()) - wakes_before;
    const long long cpu = cpu_nanoseconds(running.pid()) - cpu_before;
    return Idle{static_cast<double>(wakes) / seconds,
                100.0 * static_cast<double>(cpu) * 1e-9 / seconds, changes / seconds,
                static_cast<double>(process_field(running.pid(), "VmHWM")) / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int run(int argc, char** argv) {
    const std::string updater = argc > 1 ? argv[1] : UPDATER_PATH;
    testing_support::Xvfb server;
    std::optional<std::string> display = server.start();
    if (!display)
        die("Xvfb could not be started: " + server.failure());
    // Held open throughout: an X server whose last client leaves resets itself meanwhile.
    XConnection keep_alive(*display);
    const auto home =
        std::filesystem::temp_directory_path() / fmt::format("orvane-bench-startup-{}", ::getpid());
    std::filesystem::create_directories(home);

    const Program programs[] = {
        {"updater", {updater}, VERSION_CHECK_ENDED},
        {"floor", {FLOOR_PATH, FLOOR_FONT}, {}},
        {"connecting", {CONNECTING_PATH}, {}},
    };
    auto nothing = [](const Running&, XConnection&, Window) {};
    // One start of each first, not counted: the files are in the page cache after it.
    std::vector<double> frames[2];
    std::vector<double> rss[2];
    for (int round = 0; round <= STARTS; ++round) {
        for (int p = 0; p < 2; ++p) {
            const FirstFrame f = first_frame(programs[p], *display, home, nothing);
            if (round == 0)
                continue;
            frames[p].push_back(f.after_exec.count());
            rss[p].push_back(f.rss_mb);
        }
    }
    Idle idled[3];
    for (int p = 0; p < 3; ++p)
        first_frame(programs[p], *display, home,
                    [&](const Running& running, XConnection& x, Window w) {
                        idled[p] = idle(running, x, w);
                    });
    std::filesystem::remove_all(home);

    fmt::print("bench_startup: {} alternating starts under a private Xvfb, exec to the first "
               "painted frame; then {} s idle, settled\n\n",
               STARTS, IDLE.count());
    fmt::print("  {:<44}{:>12}{:>12}{:>12}\n", "", "updater", "floor", "connecting");
    auto row = [](std::string_view label, const std::string& a, const std::string& b,
                  const std::string& c) {
        fmt::print("  {:<44}{:>12}{:>12}{:>12}\n", label, a, b, c);
    };
    auto f1 = [](double v) { return fmt::format("{:.1f}", v); };
    auto f2 = [](double v) { return fmt::format("{:.2f}", v); };
    row("first frame, median (ms)", f1(median(frames[0])), f1(median(frames[1])), "");
    row("first frame, fastest (ms)", f1(*std::min_element(frames[0].begin(), frames[0].end())),
        f1(*std::min_element(frames[1].begin(), frames[1].end())), "");
    row("first frame, slowest (ms)", f1(*std::max_element(frames[0].begin(), frames[0].end())),
        f1(*std::max_element(frames[1].begin(), frames[1].end())), "");
    row("resident memory at first frame, median (MB)", f1(median(rss[0])), f1(median(rss[1])), "");
    row("peak resident memory before Start (MB)", f1(idled[0].peak_mb), f1(idled[1].peak_mb),
        f1(idled[2].peak_mb));
    row("idle: wake-ups per second", f1(idled[0].wake_ups_per_second),
        f1(idled[1].wake_ups_per_second), f1(idled[2].wake_ups_per_second));
    row("idle: pictures that changed per second", f1(idled[0].pictures_per_second),
        f1(idled[1].pictures_per_second), f1(idled[2].pictures_per_second));
    row("idle: CPU (% of a core)", f2(idled[0].cpu_percent), f2(idled[1].cpu_percent),
        f2(idled[2].cpu_percent));
    row("RATIO first frame / floor's (median)", f2(median(frames[0]) / median(frames[1])), "", "");
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_startup: %s\n", error.what());
        return 1;
    }
}
