#include "trellis/platform.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace trellis {
namespace {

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

void publish_queue(std::shared_ptr<JobQueue> queue) {
    std::lock_guard lock(queue_mutex());
    installed_queue() = std::move(queue);
}

} // namespace

std::string PlatformError::debug_text() const {
    return fmt::format("{}({:?})", kind_name(kind_), message_);
}

// ---- NativeWindow

NativeWindow::NativeWindow(Platform& platform, WindowAttributes attributes)
    : platform_(platform), attributes_(std::move(attributes)) {
    platform_.windows_.push_back(this);
}

NativeWindow::~NativeWindow() { std::erase(platform_.windows_, this); }

void NativeWindow::set_content(WindowContent* content) {
    content_ = content;
    drawing_.reset();
    redraw_requested_ = true;
}

bool NativeWindow::needs_redraw() { return redraw_requested_ || drawing_.needs_update(); }

PlatformResult<bool> NativeWindow::redraw_if_needed() {
    if (!visible_.get_untracked() || !needs_redraw())
        return false;
    redraw_requested_ = false;
    if (auto drawn = draw_frame(); !drawn)
        return std::unexpected(drawn.error());
    return true;
}

void NativeWindow::render_content(SDL_Renderer* renderer) {
    drawing_.evaluate([&] {
        if (content_ != nullptr)
            content_->draw(renderer);
    });
}

void NativeWindow::deliver_pointer_event(const PointerEvent& event) {
    if (content_ != nullptr)
        content_->pointer_event(event);
}

void NativeWindow::deliver_key_event(const KeyEvent& event) {
    if (content_ != nullptr)
        content_->key_event(event);
}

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

PlatformResult<bool> Platform::turn() {
    // Once the loop runs, a job that hides the last window ends it: the jobs behind it stay
    // unrun, as they would had the user closed the window a moment earlier.
    bool more_jobs = jobs_->run_batch([this] { return loop_started_ && !any_window_visible(); });
    if (auto dispatched = dispatch_pending_events(); !dispatched)
        return std::unexpected(dispatched.error());
    if (animation_running())
        set_animation_millis(elapsed_millis());
    // A window may close itself while an earlier one draws: walk a copy.
    std::vector<NativeWindow*> windows = windows_;
    for (NativeWindow* window : windows) {
        if (auto drawn = window->redraw_if_needed(); !drawn)
            return std::unexpected(drawn.error());
    }
    return more_jobs || jobs_->has_pending();
}

PlatformResult<> Platform::run_event_loop() {
    if (loop_started_ || jobs_->is_closed())
        return std::unexpected(
            PlatformError(PlatformError::Kind::EventLoopEnded, "The event loop has already ended"));
    loop_started_ = true;
    // However the loop ends (also by a fatal error), later posts are refused.
    struct CloseQueue {
        JobQueue& queue;
        ~CloseQueue() { queue.close(); }
    } close_queue{*jobs_};

    while (any_window_visible()) {
        PlatformResult<bool> more = turn();
        if (!more)
            return std::unexpected(more.error());
        if (!any_window_visible())
            break;
        if (*more)
            continue;
        std::optional<std::chrono::milliseconds> timeout;
        if (animation_running())
            timeout = FRAME_INTERVAL;
        if (auto waited = wait_for_events(timeout); !waited)
            return std::unexpected(waited.error());
    }
    return {};
}

// ---- Installation and posting

PlatformResult<> install_platform(std::unique_ptr<Platform> platform) {
    if (installed())
        return std::unexpected(PlatformError(PlatformError::Kind::AlreadyInstalled,
                                             "A platform is already installed"));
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
    return platform != nullptr ? platform->animation_millis() : 0;
}

std::unique_ptr<Platform> exchange_platform(std::unique_ptr<Platform> platform) {
    publish_queue(platform ? platform->jobs_ : nullptr);
    std::unique_ptr<Platform> previous = std::move(installed());
    installed() = std::move(platform);
    return previous;
}

} // namespace trellis
