/*
 * Runs windows without a screen: each one draws through SDL's software renderer into an in-memory
 * ARGB surface that can be read by pixel or saved as PNG. Input from the test is queued as
 * closures tied to a window, and posts only set a woken flag under the mutex. wait_for_events
 * sleeps on the condition variable until that flag is set; dispatch_pending_events then swaps the
 * queue out and delivers each closure whose window is still open. Time moves only through
 * advance_time.
 */
#include "trellis/backends/headless.h"

#include <algorithm>
#include <new>

#include <SDL.h>
#include <SDL_image.h>

namespace trellis {

// The scale is clamped through usable_scale; the callback given to Platform is what wakes the loop
// on a post.
HeadlessPlatform::HeadlessPlatform(ColorScheme scheme, float scale)
    : Platform([this] { wake(); }), scheme_(scheme), scale_(usable_scale(scale)) {}

// Closed before this object's members go, so a late post cannot wake a destroyed mutex.
HeadlessPlatform::~HeadlessPlatform() { jobs().close(); }

PlatformResult<std::unique_ptr<NativeWindow>>
HeadlessPlatform::create_window(const WindowAttributes& attributes) {
    return std::make_unique<HeadlessWindow>(*this, attributes, scheme_, scale_);
}

void HeadlessPlatform::advance_time(std::chrono::milliseconds elapsed) {
    // Milliseconds accumulate from zero, so two calls of 16 ms leave animations at 32 ms.
    millis_ += static_cast<std::uint64_t>(elapsed.count());
    set_animation_millis(millis_);
}

void HeadlessPlatform::inject(NativeWindow& window, std::function<void(NativeWindow&)> deliver) {
    std::lock_guard lock(mutex_);
    // Only a pointer to the window is kept; whether it is still open is checked at delivery.
    injected_.push_back(Injected{&window, std::move(deliver)});
    woken_ = true;
    woken_cv_.notify_one();
}

void HeadlessPlatform::inject_pointer_event(NativeWindow& window, PointerEvent event) {
    inject(window, [event](NativeWindow& w) { w.deliver_pointer_event(event); });
}

void HeadlessPlatform::inject_key_event(NativeWindow& window, KeyEvent event) {
    inject(window, [event](NativeWindow& w) { w.deliver_key_event(event); });
}

void HeadlessPlatform::inject_close_request(NativeWindow& window) {
    inject(window, [](NativeWindow& w) { w.close_requested(); });
}

void HeadlessPlatform::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    woken_cv_.notify_one();
}

PlatformResult<> HeadlessPlatform::dispatch_pending_events() {
    std::deque<Injected> events;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock lets the closures run without holding it, so one that injects
        // again lands in the next batch instead of deadlocking on the mutex.
        events.swap(injected_);
        woken_ = false;
    }
    for (Injected& event : events) {
        // A window closed earlier, even by a previous event of this batch, is no longer in
        // windows(), so its event is dropped.
        const auto& open = windows();
        if (std::find(open.begin(), open.end(), event.window) != open.end())
            event.deliver(*event.window);
    }
    return {};
}

PlatformResult<> HeadlessPlatform::wait_for_events(std::optional<std::chrono::milliseconds>) {
    // Time stands still here until the test advances it, so an animation gives no reason to
    // wake up: only a post or injected input does.
    {
        std::unique_lock lock(mutex_);
        // Waiting on the flag rather than the notification alone keeps a wake that came before the
        // wait from being lost.
        woken_cv_.wait(lock, [this] { return woken_; });
    }
    return dispatch_pending_events();
}

HeadlessWindow::HeadlessWindow(HeadlessPlatform& platform, WindowAttributes attributes,
                               ColorScheme scheme, float scale)
    : NativeWindow(platform, std::move(attributes)) {
    set_reported_color_scheme(scheme);
    set_scale(scale);
    make_surface();
}

HeadlessWindow::~HeadlessWindow() { free_surface(); }

void HeadlessWindow::make_surface() {
    surface_ = SDL_CreateRGBSurfaceWithFormat(
        0, std::max(pixel_width(), 1), std::max(pixel_height(), 1), 32, SDL_PIXELFORMAT_ARGB8888);
    if (surface_ == nullptr)
        throw std::bad_alloc();
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    if (renderer_ == nullptr) {
        SDL_FreeSurface(surface_);
        surface_ = nullptr;
        throw std::bad_alloc();
    }
}

void HeadlessWindow::free_surface() {
    SDL_DestroyRenderer(renderer_);
    SDL_FreeSurface(surface_);
    renderer_ = nullptr;
    surface_ = nullptr;
}

void HeadlessWindow::change_scale(float scale) {
    // The content is told to release its graphics before the renderer and surface it drew with are
    // freed and remade at the new scale.
    if (content() != nullptr)
        content()->release_graphics();
    free_surface();
    set_scale(scale);
    make_surface();
    request_redraw();
}

PlatformResult<> HeadlessWindow::show() {
    set_visible(true);
    request_redraw();
    return {};
}

PlatformResult<> HeadlessWindow::hide() {
    set_visible(false);
    return {};
}

PlatformResult<> HeadlessWindow::draw_frame() {
    // Every frame starts from opaque black, so pixels the content leaves untouched read
    // 0xFF000000.
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 0xFF);
    SDL_RenderClear(renderer_);
    render_content(renderer_);
    SDL_RenderPresent(renderer_);
    ++frame_count_;
    return {};
}

std::uint32_t HeadlessWindow::pixel(int x, int y) const {
    // Rows are pitch bytes apart, which can exceed width times 4; x and y must lie inside the
    // surface.
    const auto* row = static_cast<const std::uint8_t*>(surface_->pixels) + y * surface_->pitch;
    return reinterpret_cast<const std::uint32_t*>(row)[x];
}

PlatformResult<> HeadlessWindow::save_png(const std::string& path) const {
    if (IMG_SavePNG(surface_, path.c_str()) != 0)
        return std::unexpected(
            PlatformError(PlatformError::Kind::WindowOperationFailed, SDL_GetError()));
    return {};
}

} // namespace trellis
