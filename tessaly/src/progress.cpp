#include "progress.h"

#include <utility>

#include "support/fatal.h"
#include "support/log.h"
#include "text.h"
#include "trellis/platform.h"

namespace tessaly {
namespace {

constexpr std::string_view LOG_TARGET = "tessaly";

// Posts a job that runs `apply` on the window, when the job's own copy of the handle yields
// it on the UI thread. Whatever `apply` captured and did not hand to a property is freed
// with the job, run or not.
template <typename Apply>
std::expected<void, trellis::PostError> try_post_to_window(const WeakWindowHandle& window,
                                                           Apply apply) {
    return trellis::post([window = window, apply = std::move(apply)]() mutable {
        if (std::optional<UpdaterWindow> strong = window.upgrade())
            apply(*strong);
    });
}

template <typename Apply>
void post_to_window(const WeakWindowHandle& window, Apply apply) {
    auto posted = try_post_to_window(window, std::move(apply));
    if (!posted)
        support::raise_fatal("Failed to post a job to the UI thread",
                             trellis::format_post_error(posted.error()));
}

} // namespace

void set_stage(const WeakWindowHandle& window, std::int32_t stage) {
    LOG_DEBUG("Setting stage to Some({})/{}", stage, STAGE_COUNT);
    post_to_window(window, [stage](const UpdaterWindow& w) {
        w.set_stage(stage);
        w.set_stage_count(STAGE_COUNT);
    });
}

void show_error(const WeakWindowHandle& window, std::string text) {
    post_to_window(window, [text = std::move(text)](const UpdaterWindow& w) mutable {
        w.set_error_message(std::move(text));
        w.set_state(UpdateState::Failed);
    });
}

bool try_show_error(const WeakWindowHandle& window, std::string text) {
    return try_post_to_window(window,
                              [text = std::move(text)](const UpdaterWindow& w) mutable {
                                  w.set_error_message(std::move(text));
                                  w.set_state(UpdateState::Failed);
                              })
        .has_value();
}

void set_done(const WeakWindowHandle& window) {
    post_to_window(window, [](const UpdaterWindow& w) { w.set_state(UpdateState::Done); });
}

void set_current_version(const WeakWindowHandle& window, std::shared_ptr<SynthVersion> version) {
    post_to_window(window, [version = std::move(version)](const UpdaterWindow& w) {
        std::string copy;
        {
            std::lock_guard lock(version->mutex);
            copy = version->text;
        }
        // The synth's text is shown in a single-line place: breaks in it would push the texts
        // below out of place.
        const std::string line = on_one_line(copy);
        std::string_view shown = trim_white_space(line);
        w.set_current_version(std::string(shown.empty() ? UNKNOWN_VERSION_TEXT : shown));
    });
}

void WindowProgress::set_status(std::string text) {
    LOG_DEBUG("Setting status to {}", text);
    post_to_window(window_, [text = std::move(text)](const UpdaterWindow& w) mutable {
        w.set_status(std::move(text));
    });
}

void WindowProgress::set_progress(float fraction) {
    post_to_window(window_, [fraction](const UpdaterWindow& w) { w.set_progress(fraction); });
}

void WindowProgress::set_indeterminate(bool on) {
    post_to_window(window_, [on](const UpdaterWindow& w) { w.set_indeterminate(on); });
}

} // namespace tessaly
