// The headless back end, for tests: no display, windows draw into offscreen surfaces with
// SDL's software renderer (the same drawing as on screen), the animation clock moves only
// when the test advances it, and input is injected.
//
// Contract: everything runs on the UI thread except post() and the inject_* calls, which any
// thread may make; injected events are handled by the loop in injection order, between
// batches of jobs. step() turns the loop once without waiting (also before run_event_loop(),
// so tests can drive a window by hand).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "trellis/platform.h"

struct SDL_Surface;

namespace trellis {

class HeadlessWindow;

class HeadlessPlatform : public Platform {
public:
    // New windows report `scheme` as their colour scheme and draw at `scale` (as a display of
    // that many pixels to the logical pixel would have them).
    explicit HeadlessPlatform(ColorScheme scheme = ColorScheme::Unknown,
                              float scale = DEFAULT_SCALE);
    ~HeadlessPlatform() override;

    PlatformResult<std::unique_ptr<NativeWindow>>
    create_window(const WindowAttributes& attributes) override;

    // Jobs, injected input, animation clock, redraws; returns true when jobs remain.
    PlatformResult<bool> step() { return turn(); }
    // Moves the animation clock forward (UI thread).
    void advance_time(std::chrono::milliseconds elapsed);

    // Any thread. Events for a window that no longer exists when they are handled are dropped.
    // Pointer positions are in the window's pixels, as a window system gives them.
    void inject_pointer_event(NativeWindow& window, PointerEvent event);
    void inject_key_event(NativeWindow& window, KeyEvent event);
    // Closing with the title bar.
    void inject_close_request(NativeWindow& window);

protected:
    PlatformResult<> dispatch_pending_events() override;
    PlatformResult<> wait_for_events(std::optional<std::chrono::milliseconds> timeout) override;
    std::uint64_t elapsed_millis() override { return millis_; }

private:
    struct Injected {
        NativeWindow* window;
        std::function<void(NativeWindow&)> deliver;
    };
    void inject(NativeWindow& window, std::function<void(NativeWindow&)> deliver);
    void wake();

    ColorScheme scheme_;
    float scale_;
    std::uint64_t millis_ = 0;
    std::mutex mutex_;
    std::condition_variable woken_cv_;
    bool woken_ = false;
    std::deque<Injected> injected_;
};

class HeadlessWindow : public NativeWindow {
public:
    HeadlessWindow(HeadlessPlatform& platform, WindowAttributes attributes, ColorScheme scheme,
                   float scale = DEFAULT_SCALE);
    ~HeadlessWindow() override;

    PlatformResult<> show() override;
    PlatformResult<> hide() override;

    // Changes the reported colour scheme, as a desktop switching themes would.
    void set_color_scheme(ColorScheme scheme) { set_reported_color_scheme(scheme); }
    // Moves the window to a display of another scale: the picture takes the new size in pixels
    // and is drawn again.
    void change_scale(float scale);

    // The last frame drawn (ARGB8888, the attributes' size times the scale); never null.
    SDL_Surface* surface() const { return surface_; }
    // 0xAARRGGBB of one pixel of the last frame.
    std::uint32_t pixel(int x, int y) const;
    int frame_count() const { return frame_count_; }
    // The icon handed to the window system: empty until after the first frame.
    const Image& icon() const { return icon_; }
    // Draws now, whether or not anything changed, even while hidden.
    PlatformResult<> draw_now() { return draw_frame(); }
    PlatformResult<> save_png(const std::string& path) const;

protected:
    PlatformResult<> draw_frame() override;
    void apply_icon(const Image& icon) override { icon_ = icon; }

private:
    void make_surface();
    void free_surface();

    Image icon_;
    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    int frame_count_ = 0;
};

} // namespace trellis
