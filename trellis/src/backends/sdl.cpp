#include "trellis/backends/sdl.h"

#include <system_error>
#include <thread>

#include <SDL.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "display_scale.h"
#include "support/clock.h"
#ifdef _WIN32
#include <SDL_syswm.h>

#include "trellis/backends/color_scheme_registry.h"
#include "trellis/backends/uia_provider.h"
#else
#include "desktop_connections.h"
#include "trellis/backends/color_scheme_portal.h"
#endif

namespace trellis {
namespace {

#ifdef _WIN32
constexpr const char* DESKTOP_VIDEO_DRIVERS = "windows";
#else
constexpr const char* DESKTOP_VIDEO_DRIVERS = "x11,wayland";
#endif

PlatformError sdl_error(PlatformError::Kind kind) { return PlatformError(kind, SDL_GetError()); }

// An event pushed from another thread while the loop waits makes SDL send a wake-up to the
// window the loop waits on, reading that window's data as it does; SDL does not keep the window
// from being destroyed meanwhile. Pushes and the destruction of windows take turns here, so a
// wake-up never reads a window that is being freed (and one that comes later finds no window
// to wake: the loop let go of it before it destroyed it).
std::mutex wake_turns;

bool push_event(SDL_Event& event) {
    std::lock_guard turn(wake_turns);
    return SDL_PushEvent(&event) == 1;
}

void destroy_window(SDL_Window* window) {
    std::lock_guard turn(wake_turns);
    SDL_DestroyWindow(window);
}

#ifndef _WIN32
// An interrupt closes every window as SDL's own would; the push wakes a loop asleep in SDL's
// wait. While SDL is shut, the push is refused and there is nothing to close.
void push_quit_event() {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    push_event(quit);
}
#endif

std::uint64_t clock_millis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          support::clock().now().time_since_epoch())
                                          .count());
}

Key key_of(SDL_Keycode code) {
    switch (code) {
    case SDLK_TAB:
        return Key::Tab;
    case SDLK_SPACE:
        return Key::Space;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return Key::Enter;
    case SDLK_ESCAPE:
        return Key::Escape;
    default:
        return Key::Other;
    }
}

PointerButton button_of(std::uint8_t button) {
    switch (button) {
    case SDL_BUTTON_LEFT:
        return PointerButton::Left;
    case SDL_BUTTON_RIGHT:
        return PointerButton::Right;
    case SDL_BUTTON_MIDDLE:
        return PointerButton::Middle;
    default:
        return PointerButton::NoButton;
    }
}

#ifdef _WIN32
// Older mingw-w64 headers lack them (Windows 8.1 and 10 1703).
#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif
#ifndef WM_GETDPISCALEDSIZE
#define WM_GETDPISCALEDSIZE 0x02E4
#endif
constexpr const wchar_t* DPI_PROPERTY = L"trellis.sdl-window";
#endif

class SdlWindow : public NativeWindow {
public:
    SdlWindow(Platform& platform, WindowAttributes attributes, SDL_Window* window,
              SDL_Renderer* renderer, ColorScheme scheme, float scale)
        : NativeWindow(platform, std::move(attributes)), window_(window), renderer_(renderer) {
        set_reported_color_scheme(scheme);
        set_scale(scale);
    }

    void report_color_scheme(ColorScheme scheme) { set_reported_color_scheme(scheme); }
    ~SdlWindow() override {
#ifdef _WIN32
        accessibility_.reset();
        stop_following_dpi();
#endif
        SDL_DestroyRenderer(renderer_);
        destroy_window(window_);
    }

    PlatformResult<> show() override {
        SDL_ShowWindow(window_);
        set_visible(true);
        request_redraw();
        return {};
    }
    PlatformResult<> hide() override {
        SDL_HideWindow(window_);
        set_visible(false);
        return {};
    }

    std::uint32_t id() const { return SDL_GetWindowID(window_); }

#ifdef _WIN32
    // Windows' accessibility service reaches the window through its HWND.
    void attach_accessibility(Platform& platform) {
        if (HWND hwnd = native_handle())
            accessibility_ = UiaProvider::attach(platform, *this, hwnd);
    }

    // A window moved to a display of another DPI keeps its logical size and is drawn for the
    // new DPI. SDL on its own would keep the size in pixels (its answer to WM_GETDPISCALEDSIZE and
    // WM_DPICHANGED), so both messages are taken before SDL sees them.
    void follow_dpi_changes() {
        hwnd_ = native_handle();
        if (hwnd_ == nullptr || !SetPropW(hwnd_, DPI_PROPERTY, this))
            return;
        previous_procedure_ = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&dpi_procedure)));
        if (previous_procedure_ == nullptr)
            RemovePropW(hwnd_, DPI_PROPERTY);
    }
#endif

protected:
    PlatformResult<> draw_frame() override {
        if (SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 0xFF) != 0 ||
            SDL_RenderClear(renderer_) != 0)
            return std::unexpected(sdl_error(PlatformError::Kind::WindowOperationFailed));
        render_content(renderer_);
        SDL_RenderPresent(renderer_);
        return {};
    }
    void apply_title(const std::string& title) override {
        SDL_SetWindowTitle(window_, title.c_str());
    }
    // SDL takes one picture, which it hands on as it is (a _NET_WM_ICON of that size on X).
    void apply_icon(const Image& icon) override { SDL_SetWindowIcon(window_, icon.surface()); }

private:
#ifdef _WIN32
    HWND native_handle() const {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        return SDL_GetWindowWMInfo(window_, &info) == SDL_TRUE ? info.info.win.window : nullptr;
    }

    void stop_following_dpi() {
        if (previous_procedure_ == nullptr)
            return;
        SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_procedure_));
        RemovePropW(hwnd_, DPI_PROPERTY);
        previous_procedure_ = nullptr;
    }

    // Windows suggests a frame that keeps the logical size at the new DPI; the client area inside
    // it can still be a pixel off the scaled size, which the picture must fill exactly.
    void dpi_changed(unsigned dpi, const RECT& suggested) {
        set_scale(detail::scale_of_dpi(static_cast<float>(dpi)));
        SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top,
                     suggested.right - suggested.left, suggested.bottom - suggested.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        int width = 0;
        int height = 0;
        SDL_GetWindowSize(window_, &width, &height);
        if (width != pixel_width() || height != pixel_height())
            SDL_SetWindowSize(window_, pixel_width(), pixel_height());
        request_redraw();
    }

    static LRESULT CALLBACK dpi_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = static_cast<SdlWindow*>(GetPropW(hwnd, DPI_PROPERTY));
        if (self == nullptr)
            return DefWindowProcW(hwnd, message, wparam, lparam);
        switch (message) {
        case WM_GETDPISCALEDSIZE:
            // FALSE: Windows scales the frame in proportion to the DPI.
            return FALSE;
        case WM_DPICHANGED:
            self->dpi_changed(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
            return 0;
        default:
            return CallWindowProcW(self->previous_procedure_, hwnd, message, wparam, lparam);
        }
    }
#endif

    SDL_Window* window_;
    SDL_Renderer* renderer_;
#ifdef _WIN32
    std::unique_ptr<UiaProvider> accessibility_;
    HWND hwnd_ = nullptr;
    WNDPROC previous_procedure_ = nullptr;
#endif
};

} // namespace

PlatformResult<std::unique_ptr<SdlPlatform>> SdlPlatform::create() {
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    // Our loop decides when the program ends: closing the last window only hides it.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // Without a desktop SDL would fall back to its offscreen driver, and the program would run
    // with a window nobody can see or close. Only the desktop drivers count (SDL_VIDEODRIVER in
    // the environment still overrides this, for those who ask for another on purpose).
    SDL_SetHint(SDL_HINT_VIDEODRIVER, DESKTOP_VIDEO_DRIVERS);
#ifndef _WIN32
    // SDL connects to the X display and the buses without a time limit.
    if (std::optional<std::string> silent = detail::silent_x_display(detail::DESKTOP_ANSWER_LIMIT))
        return std::unexpected(PlatformError(PlatformError::Kind::BackendUnavailable, *silent));
    // Nothing else runs yet that could read the environment meanwhile.
    const detail::SilentBuses silent_buses = detail::silent_buses(detail::DESKTOP_ANSWER_LIMIT);
    if (silent_buses.session)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (silent_buses.system)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "disabled:", 1);
#endif
#ifndef _WIN32
    // Interrupts reach the loop through our own handler when we can have one, else SDL's.
    const bool forwarding = detail::prepare_interrupt_forwarding();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, forwarding ? "1" : "0");
#endif
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return std::unexpected(sdl_error(PlatformError::Kind::BackendUnavailable));
#ifndef _WIN32
    if (std::string_view(SDL_GetCurrentVideoDriver()) == "x11") {
        detail::end_process_when_display_is_lost();
        detail::ignore_sends_to_vanished_windows();
    }
    if (forwarding)
        detail::forward_interrupts(push_quit_event);
#endif
    std::uint32_t wake_type = SDL_RegisterEvents(1);
    if (wake_type == static_cast<std::uint32_t>(-1)) {
        PlatformError error = sdl_error(PlatformError::Kind::BackendUnavailable);
        SDL_Quit();
#ifndef _WIN32
        detail::stop_forwarding_interrupts();
#endif
        return std::unexpected(error);
    }
    std::unique_ptr<SdlPlatform> platform(new SdlPlatform(wake_type));
    platform->ask_color_scheme();
#ifndef _WIN32
    platform->accessibility_ = AtspiBridge::start(*platform);
#endif
    return platform;
}

void SdlPlatform::ask_color_scheme() {
#ifdef _WIN32
    // The registry answers at once.
    set_desktop_scheme(query_registry_color_scheme());
#else
    // The portal may take up to its time-out to answer, and the first frame should not wait for
    // it: the windows report no scheme (the light palette) until the answer comes, and nearly
    // always it comes before the first frame is drawn. The answer is a job, so it reaches the
    // windows on the UI thread, and it is dropped unrun once the loop has ended.
    std::shared_ptr<JobQueue> queue = shared_jobs();
    auto ask = [queue, this] {
        const ColorScheme scheme = query_desktop_color_scheme();
        (void)queue->post([this, scheme] { set_desktop_scheme(scheme); });
    };
    try {
        std::thread(ask).detach();
    } catch (const std::system_error&) {
        set_desktop_scheme(query_desktop_color_scheme());
    }
#endif
}

void SdlPlatform::set_desktop_scheme(ColorScheme scheme) {
    desktop_scheme_ = scheme;
    for (NativeWindow* window : windows())
        static_cast<SdlWindow*>(window)->report_color_scheme(scheme);
}

SdlPlatform::SdlPlatform(std::uint32_t wake_event_type)
    : Platform([this] { wake(); }), wake_event_type_(wake_event_type),
      start_ticks_(clock_millis()) {}

SdlPlatform::~SdlPlatform() {
#ifndef _WIN32
    // The bridge's thread waits on our jobs: it stops before the queue closes.
    accessibility_.reset();
#endif
    jobs().close();
    SDL_Quit();
#ifndef _WIN32
    detail::stop_forwarding_interrupts();
#endif
}

void SdlPlatform::wake() {
    if (wake_pending_.exchange(true))
        return;
    SDL_Event event{};
    event.type = wake_event_type_;
    // A full SDL queue refuses the event; the loop still finds the jobs on its next turn.
    if (!push_event(event))
        wake_pending_.store(false);
}

std::uint64_t SdlPlatform::elapsed_millis() { return clock_millis() - start_ticks_; }

PlatformResult<std::unique_ptr<NativeWindow>>
SdlPlatform::create_window(const WindowAttributes& attributes) {
    const std::uint32_t flags =
        SDL_WINDOW_HIDDEN | (attributes.resizable ? SDL_WINDOW_RESIZABLE : 0);
    // The title follows when the content is attached.
    auto make = [&](float scale) {
        return SDL_CreateWindow("", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                scaled_length(static_cast<float>(attributes.width), scale),
                                scaled_length(static_cast<float>(attributes.height), scale), flags);
    };
    // The window is made at the scale the last one had, and the window system then says which
    // scale its display has: for nearly every window that is the same.
    float scale = last_scale_;
    SDL_Window* window = make(scale);
    if (window == nullptr)
        return std::unexpected(sdl_error(PlatformError::Kind::WindowCreationFailed));
    if (const float found = detail::window_scale(window); found != scale) {
        scale = found;
#ifdef _WIN32
        SDL_SetWindowSize(window, scaled_length(static_cast<float>(attributes.width), scale),
                          scaled_length(static_cast<float>(attributes.height), scale));
        SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
#else
        // The window manager has not seen the hidden window yet: a new one of the right size
        // costs less than a resize, which SDL waits on for the window manager's answer.
        destroy_window(window);
        window = make(scale);
        if (window == nullptr)
            return std::unexpected(sdl_error(PlatformError::Kind::WindowCreationFailed));
#endif
    }
    last_scale_ = scale;
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (renderer == nullptr) {
        PlatformError error = sdl_error(PlatformError::Kind::WindowCreationFailed);
        destroy_window(window);
        return std::unexpected(error);
    }
    auto created = std::make_unique<SdlWindow>(
        *this, attributes, window, renderer, desktop_scheme_.value_or(ColorScheme::Unknown), scale);
#ifdef _WIN32
    created->follow_dpi_changes();
    created->attach_accessibility(*this);
#endif
    return created;
}

NativeWindow* SdlPlatform::window_by_id(std::uint32_t id) const {
    for (NativeWindow* window : windows()) {
        if (static_cast<SdlWindow*>(window)->id() == id)
            return window;
    }
    return nullptr;
}

void SdlPlatform::handle(const SDL_Event& event) {
    if (event.type == wake_event_type_) {
        wake_pending_.store(false);
        return;
    }
    switch (event.type) {
    case SDL_QUIT:
        // An interrupt from the terminal: close every window as if by its title bar.
        for (NativeWindow* window : std::vector<NativeWindow*>(windows()))
            window->close_requested();
        break;
    case SDL_WINDOWEVENT:
        if (NativeWindow* window = window_by_id(event.window.windowID)) {
            switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                window->close_requested();
                break;
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                window->request_redraw();
                break;
            case SDL_WINDOWEVENT_LEAVE:
                window->deliver_pointer_event(PointerEvent{PointerEvent::Kind::Exited, 0, 0, {}});
                break;
            default:
                break;
            }
        }
        break;
    case SDL_MOUSEMOTION:
        if (NativeWindow* window = window_by_id(event.motion.windowID))
            window->deliver_pointer_event(PointerEvent{PointerEvent::Kind::Moved,
                                                       static_cast<float>(event.motion.x),
                                                       static_cast<float>(event.motion.y),
                                                       {}});
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (NativeWindow* window = window_by_id(event.button.windowID))
            window->deliver_pointer_event(
                PointerEvent{event.type == SDL_MOUSEBUTTONDOWN ? PointerEvent::Kind::Pressed
                                                               : PointerEvent::Kind::Released,
                             static_cast<float>(event.button.x), static_cast<float>(event.button.y),
                             button_of(event.button.button)});
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        if (NativeWindow* window = window_by_id(event.key.windowID))
            window->deliver_key_event(KeyEvent{
                event.type == SDL_KEYDOWN ? KeyEvent::Kind::Pressed : KeyEvent::Kind::Released,
                key_of(event.key.keysym.sym), (event.key.keysym.mod & KMOD_SHIFT) != 0});
        break;
    default:
        break;
    }
}

PlatformResult<> SdlPlatform::dispatch_pending_events() {
    SDL_Event event;
    while (SDL_PollEvent(&event) == 1)
        handle(event);
    return {};
}

PlatformResult<> SdlPlatform::wait_for_events(std::optional<std::chrono::milliseconds> timeout) {
    SDL_Event event;
    int got = timeout ? SDL_WaitEventTimeout(&event, static_cast<int>(timeout->count()))
                      : SDL_WaitEvent(&event);
    if (got == 1)
        handle(event);
    else if (!timeout)
        return std::unexpected(sdl_error(PlatformError::Kind::EventLoopFailed));
    return {};
}

} // namespace trellis
