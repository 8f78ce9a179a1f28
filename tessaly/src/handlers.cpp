#include "handlers.h"

#include <cstdlib>

#include "support/thread.h"
#include "update_worker.h"

namespace tessaly {
namespace {

std::string page_address(std::string_view path) {
    return "https://" + std::string(WEBSITE_HOST) + std::string(path);
}

} // namespace

void on_start_clicked(const WeakWindowHandle& window) {
    std::optional<UpdaterWindow> strong = window.upgrade();
    if (!strong)
        return;
    // Nothing to start while an update runs or after one has finished.
    const UpdateState state = strong->get_state();
    if (state == UpdateState::Updating || state == UpdateState::Done)
        return;
    // Set before the worker exists, so a second press finds an update already running.
    strong->set_state(UpdateState::Updating);
    support::spawn_required_worker([handle = window]() mutable { run_update(std::move(handle)); });
}

void on_exit_clicked(const WeakWindowHandle& window) {
    std::optional<UpdaterWindow> strong = window.upgrade();
    if (!strong || strong->get_state() == UpdateState::Updating)
        return;
    // Every log record is already written; nothing else needs to run.
    std::_Exit(0);
}

void open_website() { (void)open_url(page_address(WEBSITE_PATH)); }

void open_release_notes() { (void)open_url(page_address(RELEASE_NOTES_PATH)); }

} // namespace tessaly
