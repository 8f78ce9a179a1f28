// The SDL2 back end: real windows on the desktop.
//
// Windows draw with SDL's software renderer into the window surface (OpenGL framebuffer
// acceleration is turned off: without a GPU it would mean Mesa's software OpenGL, several
// times slower to the first frame and far larger in memory, for the same picture). Posted
// jobs wait in our own queue and wake the loop with a single SDL user event, so a flood of
// jobs never fills SDL's bounded event queue. A window is as large in the display's pixels as its
// logical size times the scale its display has (Xft.dpi on X11, the window's DPI on Windows,
// followed when the window moves to another display), and draws at that scale; pointer positions
// come back in logical pixels. Closing a window with its title bar hides it;
// the colour scheme comes from the desktop portal, asked once per platform on a thread of its own
// so that the first frame never waits for the portal. Assistive technology
// reaches the windows through the AT-SPI bridge, which the platform runs for its whole life.
#pragma once

#include <atomic>
#include <memory>

#ifndef _WIN32
#include "trellis/backends/atspi_bridge.h"
#endif
#include "trellis/platform.h"

struct SDL_Window;
union SDL_Event;

namespace trellis {

class SdlPlatform : public Platform {
public:
    // Initialises SDL's video subsystem; fails with Kind::BackendUnavailable when it cannot
    // (for instance without a display).
    static PlatformResult<std::unique_ptr<SdlPlatform>> create();
    ~SdlPlatform() override;

    PlatformResult<std::unique_ptr<NativeWindow>>
    create_window(const WindowAttributes& attributes) override;

protected:
    PlatformResult<> dispatch_pending_events() override;
    PlatformResult<> wait_for_events(std::optional<std::chrono::milliseconds> timeout) override;
    std::uint64_t elapsed_millis() override;

private:
    SdlPlatform(std::uint32_t wake_event_type);
    void wake();
    void ask_color_scheme();
    void set_desktop_scheme(ColorScheme scheme);
    void handle(const SDL_Event& event);
    NativeWindow* window_by_id(std::uint32_t id) const;

    std::uint32_t wake_event_type_;
    std::atomic<bool> wake_pending_{false};
    std::uint64_t start_ticks_;
    std::optional<ColorScheme> desktop_scheme_;
    // The scale the last window found on its display (see create_window).
    float last_scale_ = DEFAULT_SCALE;
#ifndef _WIN32
    std::unique_ptr<AtspiBridge> accessibility_;
#endif
};

} // namespace trellis
