// The window on a real X server (Xvfb): opened by the SDL back end, found by its title,
// photographed and closed the way a title bar closes it.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessaly_ui/updater_window.h"
#include "testing/scoped_platform.h"
#include "testing/xvfb.h"
#include "trellis/backends/sdl.h"
#include "trellis/canvas.h"
#include "trellis/items.h"
#include "trellis/platform.h"

namespace {

using namespace std::chrono_literals;

// Waits this long for the X server and for the window to appear and be drawn.
constexpr auto SCREEN_TIMEOUT = 10s;

std::atomic<int> x_errors{0};
// The user's side of a test counts the errors of its own connection; the handler is the whole
// process's, so the program's errors go on to the handler that was there before.
std::atomic<Display*> counted_display{nullptr};
std::atomic<XErrorHandler> handler_before_counting{nullptr};

int count_x_error(Display* display, XErrorEvent* error) {
    if (display == counted_display.load()) {
        ++x_errors;
        return 0;
    }
    const XErrorHandler before = handler_before_counting.load();
    return before != nullptr ? before(display, error) : 0;
}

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
    unsigned long corner_pixel = 0;
    // The window's picture as the X server holds it, 0xRRGGBB row by row.
    std::vector<std::uint32_t> picture;
    bool job_ran = false;
    bool closed = false;
};

// The user's side, on its own connection: waits for the window to show its background, takes
// the picture, then closes the window as its title bar would (WM_DELETE_WINDOW).
Observed watch_and_close(const std::string& display_name) {
    Observed seen;
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr)
        return seen;
    // A window looked up a moment ago may be gone: an X error must not end the test process.
    counted_display = display;
    XErrorHandler previous = XSetErrorHandler(count_x_error);
    handler_before_counting = previous;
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
                seen.corner_pixel = XGetPixel(image, 0, attributes.height - 1);
                seen.picture.clear();
                for (int y = 0; y < attributes.height; ++y)
                    for (int x = 0; x < attributes.width; ++x)
                        seen.picture.push_back(
                            static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
                XDestroyImage(image);
                // A frame is presented whole, so once the background shows the picture is done.
                if ((seen.corner_pixel & 0xFFFFFF) == 0xFAFAFA)
                    break;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    if (window != 0) {
        // The loop sleeps in SDL's wait now; a job posted from here must wake it by itself.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        if (trellis::post([ran] { *ran = true; })) {
            auto job_deadline = std::chrono::steady_clock::now() + SCREEN_TIMEOUT;
            while (!*ran && std::chrono::steady_clock::now() < job_deadline)
                std::this_thread::sleep_for(10ms);
            seen.job_ran = *ran;
        }
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display, window, &hints, &supplied) != 0)
            seen.fixed_size = (hints.flags & PMinSize) != 0 && (hints.flags & PMaxSize) != 0 &&
                              hints.min_width == 400 && hints.max_width == 400 &&
                              hints.min_height == 300 && hints.max_height == 300;
        // Closed as the title bar would (WM_DELETE_WINDOW), the window being looked up again
        // for every try: the one that carries the title now is the one to close.
        const auto close_deadline = std::chrono::steady_clock::now() + SCREEN_TIMEOUT;
        while (!seen.closed && std::chrono::steady_clock::now() < close_deadline) {
            Window target =
                find_by_title(display, DefaultRootWindow(display), "Orvane Firmware Update");
            if (target != 0) {
                XEvent close{};
                close.xclient.type = ClientMessage;
                close.xclient.window = target;
                close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
                close.xclient.format = 32;
                close.xclient.data.l[0] =
                    static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
                close.xclient.data.l[1] = CurrentTime;
                const int errors_before = x_errors.load();
                XSendEvent(display, target, False, NoEventMask, &close);
                XSync(display, False);
                seen.closed = x_errors.load() == errors_before;
            }
            if (!seen.closed)
                std::this_thread::sleep_for(50ms);
        }
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return seen;
}

// The thread's voluntary context switches while it sleeps in poll() (or ppoll()), where SDL's
// wait for events ends up on X11; nothing while it runs or waits elsewhere.
std::optional<long> sleep_in_poll(pid_t thread) {
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    std::ifstream stat(task + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos || text.substr(end + 1, 3) != " S ")
        return std::nullopt;
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    if (!(syscall >> number))
        return std::nullopt;
    bool polls = number == SYS_ppoll;
#ifdef SYS_poll
    polls = polls || number == SYS_poll;
#endif
    if (!polls)
        return std::nullopt;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return std::nullopt;
}

// Waits until the thread sleeps in poll() and has not woken for `calm`: a wait for the X
// server's answer to a request ends sooner, a wait for events with nothing to do does not.
// False when that is not seen within `limit`.
bool wait_until_asleep_in_poll(pid_t thread, std::chrono::milliseconds calm,
                               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<long> switches;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<long> seen = sleep_in_poll(thread);
        const auto now = std::chrono::steady_clock::now();
        if (!seen || seen != switches) {
            switches = seen;
            since = now;
        } else if (now - since >= calm) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// An X server of the test's own, which DISPLAY names for everything the test starts.
class OwnXServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::Xvfb::available())
            GTEST_SKIP() << "no Xvfb here";
        std::optional<std::string> started = server_.start();
        ASSERT_TRUE(started) << server_.failure();
        display_ = *started;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }

    const std::string& display() const { return display_; }

private:
    testing_support::Xvfb server_;
    std::string display_;
};

// The same with the SDL back end installed on it. The platform is installed here rather than by
// create(), so that SDL lets go of the display before the server stops.
class SdlWindow : public OwnXServer {
protected:
    void SetUp() override {
        OwnXServer::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        auto sdl = trellis::SdlPlatform::create();
        ASSERT_TRUE(sdl) << sdl.error().debug_text();
        platform_.emplace(std::move(*sdl));
    }

    trellis::Platform& platform() { return platform_->platform(); }

private:
    std::optional<testing_support::ScopedPlatform> platform_;
};

TEST_F(SdlWindow, OpensA400By300WindowThatShowsTheContentAndClosesByItsTitleBar) {

    auto created = tessaly::UpdaterWindow::create();
    ASSERT_TRUE(created) << created.error().debug_text();
    tessaly::UpdaterWindow window = std::move(*created);
    // The ready panel: a picture that stands still, unlike the connecting animation.
    window.set_current_version("1.3.0");
    window.set_new_version("1.3.1");

    Observed seen;
    std::thread user([&] {
        seen = watch_and_close(display());
        // The loop would wait for the close without end: the failure shows below instead.
        if (!seen.closed)
            (void)trellis::post([&] { window.native_window().close_requested(); });
    });
    auto ran = window.run();
    user.join();

    EXPECT_TRUE(ran) << (ran ? "" : ran.error().debug_text());
    EXPECT_FALSE(window.native_window().is_visible());
    ASSERT_TRUE(seen.found) << "no viewable window titled \"Orvane Firmware Update\"";
    EXPECT_EQ(seen.width, 400);
    EXPECT_EQ(seen.height, 300);
    EXPECT_TRUE(seen.fixed_size) << "the window can be resized";
    EXPECT_EQ(seen.corner_pixel & 0xFFFFFF, 0xFAFAFAU);
    // The screen shows exactly what the same content draws offscreen.
    ASSERT_EQ(seen.picture.size(), 400u * 300u);
    trellis::OffscreenCanvas offscreen(400, 300);
    window.record().content.draw(offscreen.canvas());
    int different = 0;
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 400; ++x) {
            const trellis::Color c = offscreen.pixel(x, y);
            const std::uint32_t rgb =
                (std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue;
            different += seen.picture[static_cast<std::size_t>(y * 400 + x)] != rgb;
        }
    }
    EXPECT_EQ(different, 0);
    EXPECT_TRUE(seen.job_ran) << "a posted job did not wake the loop";
    EXPECT_TRUE(seen.closed) << "the window could not be closed by its title bar";
}

// An interrupt (SIGTERM from a session or `kill`, SIGINT from a terminal) closes the window as
// its title bar does, also when the system hands the signal to another thread while the loop
// sleeps: SDL alone only notes it there and looks at the note when something else wakes it.
TEST_F(SdlWindow, AnInterruptOnAnotherThreadClosesTheSleepingWindow) {
    auto created = tessaly::UpdaterWindow::create();
    ASSERT_TRUE(created) << created.error().debug_text();
    tessaly::UpdaterWindow window = std::move(*created);
    // The ready panel has no animation: once it is drawn, the loop sleeps until an event comes.
    window.set_current_version("1.3.0");
    window.set_new_version("1.3.1");

    std::atomic<bool> ended{false};
    std::atomic<bool> still_open{false};
    std::atomic<bool> asleep{false};
    const pid_t loop_thread = ::gettid();
    std::thread interrupter([&] {
        auto turned = std::make_shared<std::atomic<bool>>(false);
        const auto deadline = std::chrono::steady_clock::now() + SCREEN_TIMEOUT;
        if (trellis::post([turned] { *turned = true; })) {
            while (!*turned && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        asleep = wait_until_asleep_in_poll(loop_thread, 100ms, SCREEN_TIMEOUT);
        ::pthread_kill(::pthread_self(), SIGTERM);
        const auto closing_deadline = std::chrono::steady_clock::now() + 5s;
        while (!ended && std::chrono::steady_clock::now() < closing_deadline)
            std::this_thread::sleep_for(10ms);
        if (!ended) {
            // The interrupt was lost: wake the loop and close the window ourselves.
            (void)trellis::post([&] {
                still_open = window.native_window().is_visible();
                window.native_window().close_requested();
            });
        }
    });
    auto ran = window.run();
    ended = true;
    interrupter.join();

    EXPECT_TRUE(asleep) << "the loop was not seen asleep in SDL's wait within "
                        << SCREEN_TIMEOUT.count() << " s";
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().debug_text());
    EXPECT_FALSE(still_open) << "the window stayed open after the interrupt";
    EXPECT_FALSE(window.native_window().is_visible());
}

// The program's X errors as the handler that was there before SDL's sees them.
std::atomic<int> errors_reaching_the_first_handler{0};

int first_handler(Display*, XErrorEvent*) {
    ++errors_reaching_the_first_handler;
    return 0;
}

// A job posted from another thread wakes the loop with an event that SDL sends to the window it
// waits on, from a connection of its own; when the loop closed that window meanwhile, the server
// refuses the wake-up with BadWindow, which must not end the program (Xlib's default handler
// would exit). Any other error still reaches the handlers that were there before.
using SdlPlatformOnX = OwnXServer;
TEST_F(SdlPlatformOnX, ASendToAWindowThatHasGoneIsHarmlessAndOtherErrorsGoOnAsBefore) {
    const XErrorHandler previous = XSetErrorHandler(first_handler);
    {
        auto sdl = trellis::SdlPlatform::create();
        ASSERT_TRUE(sdl) << sdl.error().debug_text();
        testing_support::ScopedPlatform installed(std::move(*sdl));

        Display* display = XOpenDisplay(this->display().c_str());
        ASSERT_NE(display, nullptr);
        // A window that has gone, as the wake-up finds it.
        const Window gone =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(display, gone);
        XSync(display, False);
        struct Case {
            const char* request;
            std::function<void()> make;
            int reaching_the_first_handler;
        };
        const Case cases[] = {
            {"XSendEvent",
             [&] {
                 XEvent wake{};
                 wake.xclient.type = ClientMessage;
                 wake.xclient.window = gone;
                 wake.xclient.format = 8;
                 XSendEvent(display, gone, False, NoEventMask, &wake);
             },
             0},
            {"XMapWindow", [&] { XMapWindow(display, gone); }, 1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request);
            errors_reaching_the_first_handler = 0;
            c.make();
            XSync(display, False);
            EXPECT_EQ(errors_reaching_the_first_handler.load(), c.reaching_the_first_handler);
        }
        XCloseDisplay(display);
    }
    XSetErrorHandler(previous);
}

// With nothing installed, creating the window starts the toolkit's default back end on the
// display and installs it: the window opens on the X server and closes by its title bar.
using SdlWindowWithoutAnInstalledPlatform = OwnXServer;
TEST_F(SdlWindowWithoutAnInstalledPlatform, CreatingTheWindowStartsTheDefaultBackEnd) {
    ASSERT_EQ(trellis::installed_platform(), nullptr);
    // Whatever create() installed goes before the server stops, after the window.
    struct Uninstall {
        ~Uninstall() { (void)trellis::exchange_platform(nullptr); }
    } uninstall;

    auto created = tessaly::UpdaterWindow::create();
    ASSERT_TRUE(created) << created.error().debug_text();
    EXPECT_NE(dynamic_cast<trellis::SdlPlatform*>(trellis::installed_platform()), nullptr);
    EXPECT_FALSE(created->native_window().is_visible());

    Observed seen;
    std::thread user([&] {
        seen = watch_and_close(display());
        if (!seen.closed)
            (void)trellis::post([&] { created->native_window().close_requested(); });
    });
    auto ran = created->run();
    user.join();
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().debug_text());
    EXPECT_TRUE(seen.found) << "no viewable window titled \"Orvane Firmware Update\"";
    EXPECT_EQ(seen.width, 400);
    EXPECT_EQ(seen.height, 300);
    EXPECT_TRUE(seen.closed) << "the window could not be closed by its title bar";
}

// A small opaque red square, encoded as a BMP file in memory.
std::vector<std::byte> red_icon_bmp(int size) {
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormat(0, size, size, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(surface, nullptr, SDL_MapRGBA(surface->format, 0xFF, 0, 0, 0xFF));
    std::vector<std::byte> bytes(static_cast<std::size_t>(size * size * 4 + 1024));
    SDL_RWops* out = SDL_RWFromMem(bytes.data(), static_cast<int>(bytes.size()));
    SDL_SaveBMP_RW(surface, out, 0);
    bytes.resize(static_cast<std::size_t>(SDL_RWtell(out)));
    SDL_RWclose(out);
    SDL_FreeSurface(surface);
    return bytes;
}

// A content that is nothing but a window item, drawn as a grey face.
struct WindowItemOnly final : trellis::WindowContent {
    trellis::WindowItem item;
    void draw(SDL_Renderer* renderer, float /*scale*/) override {
        SDL_SetRenderDrawColor(renderer, 0x80, 0x80, 0x80, 0xFF);
        SDL_RenderClear(renderer);
    }
    const trellis::WindowItem* top_level_item() override { return &item; }
};

// The first three numbers of the window's _NET_WM_ICON: width, height and the first pixel.
std::vector<unsigned long> icon_start(Display* x, const std::string& title) {
    std::vector<unsigned long> values;
    const Window found = find_by_title(x, DefaultRootWindow(x), title);
    if (found == 0)
        return values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, found, XInternAtom(x, "_NET_WM_ICON", False), 0, 3, False,
                           XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr) {
        for (unsigned long i = 0; i < count; ++i)
            values.push_back(static_cast<unsigned long>(reinterpret_cast<const long*>(data)[i]) &
                             0xFFFFFFFFU);
        XFree(data);
    }
    return values;
}

TEST_F(SdlWindow, TakesTitleAndIconFromTheWindowItemTheIconFittedAfterTheFirstFrame) {
    const std::vector<std::byte> red = red_icon_bmp(256);
    const std::array<std::byte, 3> broken{std::byte{1}, std::byte{2}, std::byte{3}};
    WindowItemOnly good;
    good.item.title.set(std::string("Icon test"));
    good.item.icon.set(trellis::Image::encoded(red, "bmp"));
    WindowItemOnly bad;
    bad.item.title.set(std::string("Broken icon"));
    bad.item.icon.set(trellis::Image::encoded(broken, "bmp"));

    auto first = platform().create_window({40, 30, false});
    auto second = platform().create_window({40, 30, false});
    ASSERT_TRUE(first && second);
    (*first)->set_content(&good);
    (*second)->set_content(&bad);

    Display* x = XOpenDisplay(display().c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_NE(find_by_title(x, DefaultRootWindow(x), "Icon test"), 0U) << "titled before shown";
    EXPECT_TRUE(icon_start(x, "Icon test").empty()) << "no icon before the first frame";

    ASSERT_TRUE((*first)->show() && (*second)->show());
    // Jobs run before the turn draws: the second job runs a turn after the first frames.
    ASSERT_TRUE(platform().post([&] {
        (void)platform().post([&] {
            (void)(*first)->hide();
            (void)(*second)->hide();
        });
    }));
    ASSERT_TRUE(platform().run_event_loop());

    const std::vector<unsigned long> icon = icon_start(x, "Icon test");
    ASSERT_EQ(icon.size(), 3U) << "no icon on the window";
    EXPECT_EQ(icon[0], static_cast<unsigned long>(trellis::WINDOW_ICON_SIZE));
    EXPECT_EQ(icon[1], static_cast<unsigned long>(trellis::WINDOW_ICON_SIZE));
    EXPECT_EQ(icon[2], 0xFFFF0000U);
    EXPECT_TRUE(icon_start(x, "Broken icon").empty()) << "an icon that does not decode is left off";
    XCloseDisplay(x);
    (*first)->set_content(nullptr);
    (*second)->set_content(nullptr);
}

} // namespace
