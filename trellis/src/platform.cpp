/*
 * Runs native windows and the event loop. Each NativeWindow registers itself in its Platform's
 * window list for its lifetime. Platform::turn runs queued jobs, dispatches events, advances the
 * animation clock, redraws the windows and then runs after-drawing jobs. run_event_loop repeats
 * turns while any window is visible and waits for events when a turn reports no further work. The
 * installed platform lives in a function-local static. Its job queue is published separately under
 * a mutex, so post() from any thread reaches the queue without touching the platform.
 */
#include "trellis/platform.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "trellis/items.h"

namespace trellis {
namespace {

// The trailing return covers a value outside the listed enumerators.
std::string_view kind_name(PlatformError::Kind kind) {
    switch (kind) {
    case PlatformError::Kind::BackendUnavailable:
        return "BackendUnavailable";
    case PlatformError::Kind::AlreadyInstalled:
        return "AlreadyInstalled";
    case PlatformError::Kind::WindowCreationFailed:
        return "WindowCreationFailed";
    case PlatformError::Kind::WindowOperationFailed:
        return "WindowOperationFailed";
    case PlatformError::Kind::EventLoopEnded:
        return "EventLoopEnded";
    case PlatformError::Kind::EventLoopFailed:
        return "EventLoopFailed";
    }
    return "PlatformError";
}

// The installed platform belongs to the UI thread; its job queue is also reached from
// posting threads, so that pointer is guarded on its own.
std::unique_ptr<Platform>& installed() {
    // Function-local statics are created on first use, so no global initialisation order matters.
    static std::unique_ptr<Platform> platform;
    return platform;
}

std::mutex& queue_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<JobQueue>& installed_queue() {
    static std::shared_ptr<JobQueue> queue;
    return queue;
}

// The only writer of the published queue, always under the mutex that post() also takes.
void publish_queue(std::shared_ptr<JobQueue> queue) {
    std::lock_guard lock(queue_mutex());
    installed_queue() = std::move(queue);
}

} // namespace

std::string PlatformError::debug_text() const {
    // The `?` specifier prints the message quoted and escaped. For example, kind
    // WindowCreationFailed with the message no display gives WindowCreationFailed("no display").
    return fmt::format("{}({:?})", kind_name(kind_), message_);
}

float usable_scale(float scale) {
    // Comparisons with NaN are false, so NaN falls back to DEFAULT_SCALE just as an out-of-range
    // scale does.
    return scale >= MIN_SCALE && scale <= MAX_SCALE ? scale : DEFAULT_SCALE;
}

int scaled_length(float logical, float scale) {
    // lround rounds halves away from zero: 100 logical at scale 1.25 gives 125, and 3 at 1.5 gives
    // 4.5, which becomes 5.
    return static_cast<int>(std::lround(logical * scale));
}

// ---- NativeWindow

NativeWindow::NativeWindow(Platform& platform, WindowAttributes attributes)
    : platform_(platform), attributes_(std::move(attributes)) {
    // The destructor removes the window through the same reference, so the Platform must still
    // exist when the window is destroyed.
    platform_.windows_.push_back(this);
}

// std::erase drops every copy of the pointer from the list.
NativeWindow::~NativeWindow() { std::erase(platform_.windows_, this); }

void NativeWindow::set_content(WindowContent* content) {
    // New content drops the old drawing's state and forces the next frame. Clearing icon_given_
    // makes that frame apply the new content's icon.
    content_ = content;
    drawing_.reset();
    redraw_requested_ = true;
    icon_given_ = false;
    // The window system knows the title before the window is first shown; a window whose
    // content goes keeps the title it had.
    if (content_ == nullptr)
        return;
    // Read untracked so this call takes no dependency on the title. Later changes are picked up by
    // the comparison in render_content.
    applied_title_ = untracked([this] { return title(); });
    apply_title(applied_title_);
}

std::string NativeWindow::title() const {
    // With no content, or no top-level item, the title is empty.
    const WindowItem* item = content_ != nullptr ? content_->top_level_item() : nullptr;
    return item != nullptr ? item->title.get() : std::string();
}

// Set before the early returns: the icon is tried once per content, and a missing or unfittable
// icon is not retried each frame.
void NativeWindow::give_icon() {
    icon_given_ = true;
    const WindowItem* item = content_ != nullptr ? content_->top_level_item() : nullptr;
    if (item == nullptr)
        return;
    const Image icon = untracked([item] { return item->icon.get(); });
    if (icon.empty() && !icon.is_encoded())
        return;
    // When fitted yields nothing, no icon is applied.
    if (auto fitted = icon.fitted(WINDOW_ICON_SIZE))
        apply_icon(*fitted);
}

int NativeWindow::pixel_width() const {
    return scaled_length(static_cast<float>(attributes_.width), scale_.get_untracked());
}

int NativeWindow::pixel_height() const {
    return scaled_length(static_cast<float>(attributes_.height), scale_.get_untracked());
}

bool NativeWindow::needs_redraw() { return redraw_requested_ || drawing_.needs_update(); }

PlatformResult<bool> NativeWindow::redraw_if_needed() {
    // A hidden window returns without clearing redraw_requested_, so the first turn after it is
    // shown still draws.
    if (!visible_.get_untracked() || !needs_redraw())
        return false;
    // Cleared before drawing, so a request raised during draw_frame is kept for the next turn.
    redraw_requested_ = false;
    if (auto drawn = draw_frame(); !drawn)
        return std::unexpected(drawn.error());
    if (!icon_given_)
        give_icon();
    return true;
}

void NativeWindow::render_content(SDL_Renderer* renderer) {
    // The title check runs inside the same evaluation as the drawing. The window system is told
    // the title only when it differs from the last one applied.
    drawing_.evaluate([&] {
        if (content_ == nullptr)
            return;
        content_->draw(renderer, scale());
        if (std::string now = title(); now != applied_title_) {
            applied_title_ = std::move(now);
            apply_title(applied_title_);
        }
    });
}

void NativeWindow::deliver_pointer_event(const PointerEvent& event) {
    if (content_ == nullptr)
        return;
    // Events arrive in physical pixels and are divided by the scale. At scale 2, (200, 50) reaches
    // the content as (100, 25).
    PointerEvent logical = event;
    const float scale = scale_.get_untracked();
    logical.x /= scale;
    logical.y /= scale;
    content_->pointer_event(logical);
}

void NativeWindow::deliver_key_event(const KeyEvent& event) {
    if (content_ != nullptr)
        content_->key_event(event);
}

// Closing only hides the window; it stays registered. run_event_loop ends once no window is
// visible.
void NativeWindow::close_requested() { (void)hide(); }

// ---- Platform

Platform::Platform(std::function<void()> wake)
    : jobs_(std::make_shared<JobQueue>(std::move(wake))) {}

Platform::~Platform() {
    // A late post from another thread is refused from here on and never reaches `wake`.
    jobs_->close();
}

bool Platform::any_window_visible() const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [](const NativeWindow* window) { return window->is_visible(); });
}

// Returns true when more work is already waiting, so run_event_loop skips the wait.
PlatformResult<bool> Platform::turn() {
    // Once the loop runs, a job that hides the last window ends it: the jobs behind it stay
    // unrun, as they would had the user closed the window a moment earlier.
    bool more_jobs = jobs_->run_batch([this] { return loop_started_ && !any_window_visible(); });
    if (auto dispatched = dispatch_pending_events(); !dispatched)
        return std::unexpected(dispatched.error());
    // The clock is advanced only when its due time has been reached.
    if (auto due = animation_clock_.due(FRAME_INTERVAL.count())) {
        const std::uint64_t now = elapsed_millis();
        if (now >= *due)
            animation_clock_.advance(now);
    }
    // A window may close itself while an earlier one draws: walk a copy.
    std::vector<NativeWindow*> windows = windows_;
    for (NativeWindow* window : windows) {
        if (auto drawn = window->redraw_if_needed(); !drawn)
            return std::unexpected(drawn.error());
    }
    // The member is emptied before the jobs run. Jobs queued while these run wait for the next
    // turn.
    std::vector<Job> after_drawing = std::exchange(after_drawing_, {});
    for (Job& job : after_drawing)
        job();
    return more_jobs || !after_drawing.empty() || jobs_->has_pending();
}

std::optional<std::chrono::milliseconds> Platform::frame_timer() {
    const std::optional<std::uint64_t> due = animation_clock_.due(FRAME_INTERVAL.count());
    if (!due)
        return std::nullopt;
    const std::uint64_t now = elapsed_millis();
    // Time left until the next frame, never negative. Due 1016 and now 1010 gives 6 ms; an overdue
    // frame gives 0.
    return std::chrono::milliseconds(*due > now ? *due - now : 0);
}

PlatformResult<> Platform::run_event_loop() {
    // The loop runs at most once per platform. A queue closed by the destructor also refuses a
    // start.
    if (loop_started_ || jobs_->is_closed())
        return std::unexpected(
            PlatformError(PlatformError::Kind::EventLoopEnded, "The event loop has already ended"));
    loop_started_ = true;
    // However the loop ends (also by a fatal error), later posts are refused.
    struct CloseQueue {
        JobQueue& queue;
        ~CloseQueue() { queue.close(); }
    } close_queue{*jobs_};

    // With no visible window at the start, the loop returns success at once.
    while (any_window_visible()) {
        PlatformResult<bool> more = turn();
        if (!more)
            return std::unexpected(more.error());
        // Checked again after the turn, so a window hidden during it ends the loop without waiting
        // for events.
        if (!any_window_visible())
            break;
        if (*more)
            continue;
        if (auto waited = wait_for_events(frame_timer()); !waited)
            return std::unexpected(waited.error());
    }
    return {};
}

// ---- Installation and posting

PlatformResult<> install_platform(std::unique_ptr<Platform> platform) {
    // A second install is refused, and the platform passed in is destroyed on return. The argument
    // must be non-null, as it is dereferenced below.
    if (installed())
        return std::unexpected(PlatformError(PlatformError::Kind::AlreadyInstalled,
                                             "A platform is already installed"));
    // The queue is published before the platform is stored, so posts can reach it as soon as it is
    // installed.
    publish_queue(platform->jobs_);
    installed() = std::move(platform);
    return {};
}

PlatformResult<Platform*> current_platform() {
    if (!installed())
        return std::unexpected(
            PlatformError(PlatformError::Kind::BackendUnavailable, "No platform is installed"));
    return installed().get();
}

Platform* installed_platform() { return installed().get(); }

// The shared_ptr is copied under the lock and posted to outside it. The queue stays alive even if
// exchange_platform swaps the platform meanwhile.
std::expected<void, PostError> post(Job job) {
    std::shared_ptr<JobQueue> queue;
    {
        std::lock_guard lock(queue_mutex());
        queue = installed_queue();
    }
    if (!queue)
        return std::unexpected(PostError::NoEventLoop);
    return queue->post(std::move(job));
}

std::uint64_t animation_millis() {
    Platform* platform = installed_platform();
    // Without an installed platform, animation time reads 0.
    return platform != nullptr ? platform->animation_millis() : 0;
}

void animation_changes_at(std::uint64_t millis) {
    if (Platform* platform = installed_platform())
        platform->animation_clock().changes_at(millis);
}

std::unique_ptr<Platform> exchange_platform(std::unique_ptr<Platform> platform) {
    // A null argument uninstalls. The previous platform goes back to the caller, who decides when
    // its destructor closes its queue.
    publish_queue(platform ? platform->jobs_ : nullptr);
    std::unique_ptr<Platform> previous = std::move(installed());
    installed() = std::move(platform);
    return previous;
}

} // namespace trellis
