// The window on a real X server (Xvfb): opened by the SDL back end, found by its title,
// photographed and closed the way a title bar closes it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tessaly_ui/updater_window.h"
#include "trellis/platform.h"
#include "trellis/sdl.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Waits this long for the X server and for the window to appear and be drawn.
constexpr auto SCREEN_TIMEOUT = 10s;

// An Xvfb server on a display number it picks itself, stopped with the object.
class Xvfb {
public:
    static std::optional<std::string> start(Xvfb& server) {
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
        int rc = posix_spawnp(&server.pid_, "Xvfb", &actions, nullptr,
                              const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            server.pid_ = -1;
            return std::nullopt;
        }
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + SCREEN_TIMEOUT;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (::read(fds[0], &c, 1) != 1)
                break;
            if (c == '\n')
                break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty())
            return std::nullopt;
        return ":" + number;
    }

    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

Window find_by_title(Display* display, Window parent, const std::string& title) {
    Window root;
    Window up;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name)
                found = children[i];
            XFree(name);
        }
        if (found == 0)
            found = find_by_title(display, children[i], title);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

struct Observed {
    bool found = false;
    int width = 0;
    int height = 0;
    bool fixed_size = false;
    unsigned long centre_pixel = 0;
    unsigned long corner_pixel = 0;
    bool closed = false;
};

// The user's side, on its own connection: waits for the window to show its background, takes
// the picture, then closes the window as its title bar would (WM_DELETE_WINDOW).
Observed watch_and_close(const std::string& display_name) {
    Observed seen;
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr)
        return seen;
    auto deadline = std::chrono::steady_clock::now() + SCREEN_TIMEOUT;
    Window window = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        window = find_by_title(display, DefaultRootWindow(display), "Orvane Firmware Update");
        XWindowAttributes attributes;
        if (window != 0 && XGetWindowAttributes(display, window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            seen.found = true;
            seen.width = attributes.width;
            seen.height = attributes.height;
            if (XImage* image = XGetImage(display, window, 0, 0, attributes.width,
                                          attributes.height, AllPlanes, ZPixmap)) {
                seen.centre_pixel = XGetPixel(image, attributes.width / 2, attributes.height / 2);
                seen.corner_pixel = XGetPixel(image, 0, attributes.height - 1);
                XDestroyImage(image);
                if ((seen.centre_pixel & 0xFFFFFF) == 0xFAFAFA)
                    break;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    if (window != 0) {
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display, window, &hints, &supplied) != 0)
            seen.fixed_size = (hints.flags & PMinSize) != 0 && (hints.flags & PMaxSize) != 0 &&
                              hints.min_width == 400 && hints.max_width == 400 &&
                              hints.min_height == 300 && hints.max_height == 300;
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = window;
        close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        seen.closed = XSendEvent(display, window, False, NoEventMask, &close) != 0;
        XFlush(display);
    }
    XCloseDisplay(display);
    return seen;
}

TEST(SdlWindow, OpensA400By300WindowTitledForTheUpdaterAndClosesByItsTitleBar) {
    Xvfb server;
    std::optional<std::string> display = Xvfb::start(server);
    if (!display)
        GTEST_SKIP() << "Xvfb could not be started";
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");

    // Installed here rather than by create(), so that SDL lets go of the display before the
    // server stops.
    auto sdl = trellis::SdlPlatform::create();
    ASSERT_TRUE(sdl) << sdl.error().debug_text();
    trellis::ScopedPlatform platform(std::move(*sdl));

    auto created = tessaly::UpdaterWindow::create();
    ASSERT_TRUE(created) << created.error().debug_text();
    tessaly::UpdaterWindow window = std::move(*created);

    Observed seen;
    std::thread user([&] { seen = watch_and_close(*display); });
    auto ran = window.run();
    user.join();

    EXPECT_TRUE(ran) << (ran ? "" : ran.error().debug_text());
    EXPECT_FALSE(window.native_window().is_visible());
    ASSERT_TRUE(seen.found) << "no viewable window titled \"Orvane Firmware Update\"";
    EXPECT_EQ(seen.width, 400);
    EXPECT_EQ(seen.height, 300);
    EXPECT_TRUE(seen.fixed_size) << "the window can be resized";
    EXPECT_EQ(seen.centre_pixel & 0xFFFFFF, 0xFAFAFAU);
    EXPECT_EQ(seen.corner_pixel & 0xFFFFFF, 0xFAFAFAU);
    EXPECT_TRUE(seen.closed);
}

} // namespace
