// Everything that other threads show in the window goes through here: each call posts exactly
// one job to the UI thread's event loop, and the job sets one or two window properties there.
//
// Contract:
// - Every function may be called from any thread. A job that the event loop refuses (no loop,
//   or the loop has ended) is a fatal error of the calling thread.
// - Jobs run on the UI thread one at a time, in posting order. A job whose handle yields no
//   window (another thread, or the window is gone) sets nothing and frees its payload.
// - set_stage and set_status log their DEBUG line before posting; the others log nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kestrin_core/progress_reporter.h"
#include "tessaly_ui/updater_window.h"

namespace tessaly {

// Shown as the synth's version when none could be had, also for a reply whose text is nothing
// but white space: an empty `current-version` would keep the window on "Connecting." for good.
inline constexpr std::string_view UNKNOWN_VERSION_TEXT = "Unknown";

// The synth's version text, shared under its mutex by the version check, the MIDI input
// callback and the job that shows it.
struct SynthVersion {
    explicit SynthVersion(std::string initial) : text(std::move(initial)) {}
    std::mutex mutex;
    std::string text;
};

// `stage` := n, then `stage-count` := 4. Logs "Setting stage to Some(n)/4".
void set_stage(const WeakWindowHandle& window, std::int32_t stage);
// `error-message` := text, then `state` := failed, in one job so the failed panel never shows
// an empty text.
void show_error(const WeakWindowHandle& window, std::string text);
// The same as show_error, but a job that the event loop refuses is dropped and reported as
// false: for a thread's last word, when it ends anyway.
bool try_show_error(const WeakWindowHandle& window, std::string text);
// `state` := done; nothing else changes.
void set_done(const WeakWindowHandle& window);
// `current-version` := the synth's text (copied under its lock) without leading and trailing
// white space, or UNKNOWN_VERSION_TEXT when nothing else is left.
void set_current_version(const WeakWindowHandle& window, std::shared_ptr<SynthVersion> version);

// The engine's progress reports, turned into jobs for the window the handle names.
class WindowProgress final : public kestrin_core::ProgressReporter {
public:
    explicit WindowProgress(const WeakWindowHandle& window) : window_(window) {}

    // `status` := text. Logs "Setting status to <text>".
    void set_status(std::string text) override;
    // `progress` := fraction, unchanged.
    void set_progress(float fraction) override;
    // `indeterminate` := on.
    void set_indeterminate(bool on) override;

private:
    const WeakWindowHandle& window_;
};

} // namespace tessaly
