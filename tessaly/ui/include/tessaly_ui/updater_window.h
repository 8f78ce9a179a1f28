// UpdaterWindow: the program's only window, a component of the trellis runtime written by hand
// in the shape the runtime expects: one reference-counted record holding every item, property
// and callback slot, and an init that installs their starting values and bindings.
//
// Contract:
// - Everything here runs on the UI thread, except WeakWindowHandle, whose copies any thread may
//   hold, copy and drop (see upgrade()).
// - create() makes the platform ready (creating and installing the toolkit's default back end
//   when none is installed yet), builds the window with its starting values and creates the
//   native window, hidden. Errors are the platform's (the default back end's when it cannot
//   start, for instance without a display); no window remains after one, but a back end that
//   create() installed stays installed.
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

#include "tessaly_ui/updater_window_record.h"
#include "trellis/callback.h"
#include "trellis/palette.h"
#include "trellis/platform.h"
#include "trellis/property.h"
#include "trellis/rc.h"
#include "trellis/thread_bound_weak.h"

namespace tessaly {

inline constexpr std::string_view WINDOW_TITLE = "Orvane Firmware Update";
// The update's stages, shown as the status line's second number.
inline constexpr std::int32_t STAGE_COUNT = 4;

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
