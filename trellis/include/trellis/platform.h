// The platform: native windows, the event loop, posting jobs, the animation clock and the
// colour scheme, behind one interface with its back ends in trellis/backends/ (sdl.h for the
// screen, headless.h for tests).
//
// Contract:
// - One platform is installed per process: by the application (install_platform) before it
//   creates a window, or else the default back end (backends/default_platform.h), which a
//   component's create() installs when it finds none; tests swap in their own with
//   exchange_platform. Everything except post() happens on the UI thread, the thread that
//   installed the platform.
// - post() hands a job to the installed platform's event loop from any thread. Jobs are
//   accepted from installation on, also before run_event_loop() starts (they run once it
//   runs), and refused with PostError::NoEventLoop when no platform is installed and with
//   PostError::EventLoopEnded once the loop has ended. They run one at a time in posting
//   order on the UI thread.
// - run_event_loop() runs until the last visible window has been hidden (a window closed by
//   its title bar hides itself) and runs once per platform: a later call fails with
//   Kind::EventLoopEnded. If it starts with no window visible it returns at once. A fatal
//   error raised by a job or an input handler stops the loop and leaves through it.
// - The loop draws a window only when something its content read while drawing has changed,
//   when it was asked to, or when the window was exposed; with nothing to do it sleeps until
//   input or a posted job wakes it, with no time-out. It arms a frame timer only while something
//   watched reads the animation clock (trellis/animation_clock.h): at the frame rate for readers
//   that change at every frame, else at the next change that a reader announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trellis/animation_clock.h"
#include "trellis/change_tracker.h"
#include "trellis/image.h"
#include "trellis/input.h"
#include "trellis/job_queue.h"
#include "trellis/property.h"

struct SDL_Renderer;

namespace trellis {

class ItemTree;
struct WindowItem;

class PlatformError {
public:
    enum class Kind : std::uint8_t {
        // No back end could be created (for instance no display).
        BackendUnavailable,
        // A platform is already installed.
        AlreadyInstalled,
        WindowCreationFailed,
        // Showing, hiding or drawing a window failed.
        WindowOperationFailed,
        // The event loop has already run and ended.
        EventLoopEnded,
        EventLoopFailed,
    };

    PlatformError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // WindowCreationFailed("Couldn't create window")
    std::string debug_text() const;

    bool operator==(const PlatformError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

template <typename T = void>
using PlatformResult = std::expected<T, PlatformError>;

// What the platform reports about the desktop's preference.
enum class ColorScheme : std::uint8_t { Unknown, Light, Dark };

// How the window system should make a native window. Its title and icon come from the content's
// window item (see WindowContent::top_level_item).
struct WindowAttributes {
    int width = 0;  // logical pixels
    int height = 0; // logical pixels
    bool resizable = false;
};

// A window's scale: how many of the display's pixels make one logical pixel (1.5 on a display
// set to 150 %). Everything above the back ends (layout, hit testing, every size) is in logical
// pixels; only drawing and the native window's size are multiplied.
inline constexpr float DEFAULT_SCALE = 1.0f;
// Scales outside these bounds are taken for a misreading of the desktop's setting.
inline constexpr float MIN_SCALE = 1.0f;
inline constexpr float MAX_SCALE = 4.0f;

// `scale` when it is a scale the runtime draws at, else DEFAULT_SCALE.
float usable_scale(float scale);
// A length in logical pixels as whole pixels of the display at `scale`.
int scaled_length(float logical, float scale);

// The longer side, in pixels, of the icon handed to the window system: as large as task
// switchers draw icons, and a small fraction of a full-size picture.
inline constexpr int WINDOW_ICON_SIZE = 128;

// What a native window shows. The window calls it on the UI thread; it must stay alive while
// attached (detach it with set_content(nullptr) before it goes).
class WindowContent {
public:
    // Draws the whole window, `scale` display pixels to the logical pixel (see DEFAULT_SCALE).
    // Every property read here is tracked: the window draws again only after one of them has
    // changed.
    virtual void draw(SDL_Renderer* renderer, float scale) = 0;
    // The renderer it drew on is about to go (the window's picture changes size): whatever it
    // keeps for that renderer must go first.
    virtual void release_graphics() {}
    // In logical pixels.
    virtual void pointer_event(const PointerEvent& /*event*/) {}
    virtual void key_event(const KeyEvent& /*event*/) {}
    // The item tree the content shows, which the accessibility bridge presents; null for content
    // that is not an item tree.
    virtual ItemTree* accessible_root() { return nullptr; }
    // The item that carries the window's own settings (title, icon); null for none.
    virtual const WindowItem* top_level_item() { return nullptr; }

protected:
    ~WindowContent() = default;
};

class Platform;

class NativeWindow {
public:
    virtual ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    virtual PlatformResult<> show() = 0;
    // Hiding a hidden window succeeds and does nothing.
    virtual PlatformResult<> hide() = 0;
    // A tracked read.
    bool is_visible() const { return visible_.get(); }

    const WindowAttributes& attributes() const { return attributes_; }
    // Display pixels to the logical pixel, as the window system reports it for this window
    // (DEFAULT_SCALE where it reports none); a tracked read. A change draws the window again.
    float scale() const { return scale_.get(); }
    // The window's size in display pixels at its current scale.
    int pixel_width() const;
    int pixel_height() const;
    // The title the content's window item gives (empty without one); a tracked read. The
    // window system gets it when the content is attached and whenever a drawing finds it changed.
    std::string title() const;

    // The colour scheme the platform reports for this window; a tracked read.
    ColorScheme color_scheme() const { return color_scheme_.get(); }

    void set_content(WindowContent* content);
    WindowContent* content() const { return content_; }

    // Draw at the next opportunity even though no tracked value changed.
    void request_redraw() { redraw_requested_ = true; }

    // For the back ends and the loop, on the UI thread.
    bool needs_redraw();
    // Draws a frame when needs_redraw(); returns whether one was drawn.
    PlatformResult<bool> redraw_if_needed();
    // `event` in the window's display pixels, as the window system gives it; the content gets it
    // in logical pixels.
    void deliver_pointer_event(const PointerEvent& event);
    void deliver_key_event(const KeyEvent& event);
    // The user closed the window with its title bar: hide it.
    void close_requested();

protected:
    NativeWindow(Platform& platform, WindowAttributes attributes);
    // The back end draws one frame: it prepares a renderer, calls render_content() and
    // presents the result.
    virtual PlatformResult<> draw_frame() = 0;
    // Runs the content's drawing inside the change tracker (a window without content draws
    // nothing and depends on nothing).
    void render_content(SDL_Renderer* renderer);
    // Hand the window system its title, and its icon fitted to WINDOW_ICON_SIZE. The icon is
    // decoded once, after the first frame has been presented, so it never delays that frame;
    // an icon that does not decode is left off.
    virtual void apply_title(const std::string& /*title*/) {}
    virtual void apply_icon(const Image& /*icon*/) {}
    void set_visible(bool visible) { visible_.set(visible); }
    void set_reported_color_scheme(ColorScheme scheme) { color_scheme_.set(scheme); }
    // Takes usable_scale(scale).
    void set_scale(float scale) { scale_.set(usable_scale(scale)); }
    Platform& platform() const { return platform_; }

private:
    void give_icon();

    Platform& platform_;
    WindowAttributes attributes_;
    WindowContent* content_ = nullptr;
    Property<bool> visible_{false};
    bool redraw_requested_ = true;
    bool icon_given_ = false;
    std::string applied_title_;
    Property<ColorScheme> color_scheme_{ColorScheme::Unknown};
    Property<float> scale_{DEFAULT_SCALE};
    ChangeTracker drawing_;
};

class Platform {
public:
    virtual ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    virtual PlatformResult<std::unique_ptr<NativeWindow>>
    create_window(const WindowAttributes& attributes) = 0;

    // See the contract at the top of this file.
    PlatformResult<> run_event_loop();

    // Milliseconds since the platform started, advanced by the loop while something watched
    // reads them; a tracked read.
    std::uint64_t animation_millis() const { return animation_clock_.now(); }
    AnimationClock& animation_clock() { return animation_clock_; }

    // How long the loop would now wait for input before it advances the animation clock and
    // draws: nothing when no frame is due, so that it waits for input or a job alone.
    std::optional<std::chrono::milliseconds> frame_timer();

    // Any thread.
    std::expected<void, PostError> post(Job job) { return jobs_->post(std::move(job)); }

    // UI thread. Runs `job` at the end of the loop's next turn, once every window that needed
    // it has been drawn: for work that the next frame should not wait for. Such jobs run in the
    // order given, and the loop turns again after them.
    void run_after_drawing(Job job) { after_drawing_.push_back(std::move(job)); }

    // The windows this platform created and that still exist, in creation order.
    const std::vector<NativeWindow*>& windows() const { return windows_; }
    bool any_window_visible() const;

protected:
    // The time between animation frames.
    static constexpr std::chrono::milliseconds FRAME_INTERVAL{16};

    // `wake` must be callable from any thread; it is called under the job queue's lock and
    // must make a blocked wait_for_events() return.
    explicit Platform(std::function<void()> wake);

    // Handles every input event already waiting, without blocking.
    virtual PlatformResult<> dispatch_pending_events() = 0;
    // Blocks until an input event or a wake-up arrives, or `timeout` has passed (nullopt:
    // no timeout), and handles what arrived.
    virtual PlatformResult<> wait_for_events(std::optional<std::chrono::milliseconds> timeout) = 0;
    // The animation clock's source: milliseconds since the platform started.
    virtual std::uint64_t elapsed_millis() = 0;

    JobQueue& jobs() { return *jobs_; }
    // For threads of the back end that post to this loop and may outlive the platform.
    std::shared_ptr<JobQueue> shared_jobs() const { return jobs_; }
    void set_animation_millis(std::uint64_t millis) { animation_clock_.advance(millis); }
    // One turn of the loop without waiting: a batch of jobs, the waiting input, the animation
    // clock, the redraws and the work that waited for them. Returns true when jobs remain
    // queued or such work ran.
    PlatformResult<bool> turn();

private:
    friend class NativeWindow;
    friend PlatformResult<> install_platform(std::unique_ptr<Platform> platform);
    friend std::unique_ptr<Platform> exchange_platform(std::unique_ptr<Platform> platform);

    std::shared_ptr<JobQueue> jobs_;
    std::vector<NativeWindow*> windows_;
    AnimationClock animation_clock_;
    std::vector<Job> after_drawing_;
    bool loop_started_ = false;
};

// Installs `platform` for the process; fails with Kind::AlreadyInstalled when one is.
PlatformResult<> install_platform(std::unique_ptr<Platform> platform);
// The installed platform; fails with Kind::BackendUnavailable when none is.
PlatformResult<Platform*> current_platform();
// The installed platform, or nullptr.
Platform* installed_platform();

// Posts `job` to the installed platform's event loop; any thread (see the contract above).
std::expected<void, PostError> post(Job job);

// The installed platform's animation clock in milliseconds (0 without one); a tracked read.
std::uint64_t animation_millis();
// Called by a binding after animation_millis(): its value stays the same until the clock
// reaches `millis`, so the loop need not wake for it before then.
void animation_changes_at(std::uint64_t millis);

// Installs `platform` (or nothing) in place of whatever is installed and hands that back, so a
// test can put it back afterwards (testing/scoped_platform.h). Jobs posted from then on go to
// the new platform's loop; no thread may post across the exchange.
std::unique_ptr<Platform> exchange_platform(std::unique_ptr<Platform> platform);

} // namespace trellis
