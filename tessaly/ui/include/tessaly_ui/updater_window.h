// UpdaterWindow: the program's only window, a component of the trellis runtime written the way
// a code generator would emit it: one reference-counted record holding every item, property
// and callback slot, and an init that installs their starting values and bindings.
//
// Contract:
// - Everything here runs on the UI thread, except WeakWindowHandle, whose copies any thread may
//   hold, copy and drop (see upgrade()).
// - create() makes the platform ready (installing the SDL back end when none is installed),
//   builds the window with its starting values and creates the native window, hidden. Errors
//   are the platform's; no window remains after one.
// - run() shows the window, runs the event loop until the window is closed and hides it; the
//   first failing step's error is returned (a failed loop leaves the window shown).
// - Property setters store the value; writing the value a property holds notifies nothing.
// - on_<callback>(handler) registers a handler, releasing the previous one at once. Firing
//   follows trellis::Callback (a handler registered while its own callback runs is the fatal
//   error "Callback Handler set while called").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "trellis/callback.h"
#include "trellis/palette.h"
#include "trellis/platform.h"
#include "trellis/property.h"
#include "trellis/rc.h"
#include "trellis/thread_bound_weak.h"

namespace tessaly {

// Which panel the window shows; stored in one byte.
enum class UpdateState : std::uint8_t {
    // Waiting for the user to press Start.
    Ready = 0,
    // An update runs.
    Updating = 1,
    // The update stopped with an error; error-message holds its text.
    Failed = 2,
    // The update finished.
    Done = 3,
};

namespace ui_detail {

struct UpdaterWindowRecord;

// Created with the window record and held by it; never leaves the UI thread.
struct WindowShared {
    trellis::Palette palette;
    std::unique_ptr<trellis::NativeWindow> native_window;
    trellis::Weak<UpdaterWindowRecord> window;
};

// Members are destroyed in reverse order of declaration: the shared record (with the palette
// and the native window) goes last, after the callback slots, which go after the properties.
struct UpdaterWindowRecord final : trellis::WindowContent {
    std::shared_ptr<WindowShared> shared;
    trellis::Weak<UpdaterWindowRecord> self;

    trellis::Callback website_clicked;
    trellis::Callback start_clicked;
    trellis::Callback release_notes_clicked;
    trellis::Callback exit_clicked;

    // Public properties.
    trellis::Property<UpdateState> state{UpdateState::Ready};
    trellis::Property<std::int32_t> stage{0};
    trellis::Property<std::int32_t> stage_count{0};
    trellis::Property<std::string> status;
    trellis::Property<std::string> current_version;
    trellis::Property<std::string> new_version;
    trellis::Property<float> progress{0.0F};
    trellis::Property<bool> indeterminate{false};
    trellis::Property<std::string> error_message;

    // Private properties.
    trellis::Property<bool> show_help{false};
    trellis::Property<bool> connecting{false};

    ~UpdaterWindowRecord();

    void draw(SDL_Renderer* renderer) override;
};

// Installs the window's starting values and bindings and stores the shared record.
void init(const trellis::Rc<UpdaterWindowRecord>& window, std::shared_ptr<WindowShared> shared);

} // namespace ui_detail

inline constexpr int WINDOW_WIDTH = 400;  // logical pixels
inline constexpr int WINDOW_HEIGHT = 300; // logical pixels
inline constexpr std::string_view WINDOW_TITLE = "Orvane Firmware Update";

class WeakWindowHandle;

// A strong reference to the window; never leaves the UI thread.
class UpdaterWindow {
public:
    static trellis::PlatformResult<UpdaterWindow> create();
    trellis::PlatformResult<> run() const;

    // A weak handle that records the calling thread.
    WeakWindowHandle as_weak() const;

    UpdateState get_state() const { return record_->state.get(); }
    void set_state(UpdateState value) const { record_->state.set(value); }
    std::int32_t get_stage() const { return record_->stage.get(); }
    void set_stage(std::int32_t value) const { record_->stage.set(value); }
    std::int32_t get_stage_count() const { return record_->stage_count.get(); }
    void set_stage_count(std::int32_t value) const { record_->stage_count.set(value); }
    std::string get_status() const { return record_->status.get(); }
    void set_status(std::string value) const { record_->status.set(std::move(value)); }
    std::string get_current_version() const { return record_->current_version.get(); }
    void set_current_version(std::string value) const {
        record_->current_version.set(std::move(value));
    }
    std::string get_new_version() const { return record_->new_version.get(); }
    void set_new_version(std::string value) const { record_->new_version.set(std::move(value)); }
    float get_progress() const { return record_->progress.get(); }
    void set_progress(float value) const { record_->progress.set(value); }
    bool get_indeterminate() const { return record_->indeterminate.get(); }
    void set_indeterminate(bool value) const { record_->indeterminate.set(value); }
    std::string get_error_message() const { return record_->error_message.get(); }
    void set_error_message(std::string value) const {
        record_->error_message.set(std::move(value));
    }

    void on_start_clicked(std::function<void()> handler) const {
        record_->start_clicked.set_handler(std::move(handler));
    }
    void on_exit_clicked(std::function<void()> handler) const {
        record_->exit_clicked.set_handler(std::move(handler));
    }
    void on_website_clicked(std::function<void()> handler) const {
        record_->website_clicked.set_handler(std::move(handler));
    }
    void on_release_notes_clicked(std::function<void()> handler) const {
        record_->release_notes_clicked.set_handler(std::move(handler));
    }
    void invoke_start_clicked() const { record_->start_clicked.call(); }
    void invoke_exit_clicked() const { record_->exit_clicked.call(); }
    void invoke_website_clicked() const { record_->website_clicked.call(); }
    void invoke_release_notes_clicked() const { record_->release_notes_clicked.call(); }

    // The record behind the window, for the window's own code (items, bindings, tests).
    ui_detail::UpdaterWindowRecord& record() const { return *record_; }
    // The native window (present from create() on).
    trellis::NativeWindow& native_window() const { return *record_->shared->native_window; }

private:
    friend class WeakWindowHandle;
    explicit UpdaterWindow(trellis::Rc<ui_detail::UpdaterWindowRecord> record)
        : record_(std::move(record)) {}

    trellis::Rc<ui_detail::UpdaterWindowRecord> record_;
};

// A weak reference to the window plus the thread that made it. Copies may live on any thread;
// upgrade() yields the window only on the recorded thread and only while the window exists.
// An empty (default-constructed) handle never upgrades.
class WeakWindowHandle {
public:
    WeakWindowHandle() = default;

    std::optional<UpdaterWindow> upgrade() const {
        auto strong = handle_.upgrade();
        if (!strong)
            return std::nullopt;
        return UpdaterWindow(std::move(*strong));
    }

private:
    friend class UpdaterWindow;
    explicit WeakWindowHandle(const trellis::Rc<ui_detail::UpdaterWindowRecord>& record)
        : handle_(record) {}

    trellis::ThreadBoundWeak<ui_detail::UpdaterWindowRecord> handle_;
};

inline WeakWindowHandle UpdaterWindow::as_weak() const { return WeakWindowHandle(record_); }

} // namespace tessaly
