#include "handlers.h"

#include <cstdlib>

#include "support/fatal.h"
#include "support/os_error.h"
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
    // Updating (1) and done (3) are the odd states: nothing to start from there.
    if ((static_cast<std::uint8_t>(strong->get_state()) & 1U) != 0)
        return;
    // Set before the worker exists, so a second press finds an update already running.
    strong->set_state(UpdateState::Updating);
    auto spawned =
        support::spawn_worker([handle = window]() mutable { run_update(std::move(handle)); });
    if (!spawned)
        support::raise_fatal("failed to spawn thread",
                             support::OsError::from_errno(spawned.error().value()).debug_text());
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
