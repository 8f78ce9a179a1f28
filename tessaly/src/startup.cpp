#include "startup.h"

#include <fmt/format.h>

#include "handlers.h"
#include "known_folders.h"
#include "single_instance.h"
#include "startup_report.h"
#include "support/fatal.h"
#include "support/file_logger.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/thread.h"
#include "tessaly_ui/updater_window.h"
#include "version_check.h"

namespace tessaly {
namespace {
constexpr std::string_view LOG_TARGET = "tessaly";

// The carried version is a constant of plain ASCII, so ASCII white space is all there is.
std::string trimmed(std::string_view text) {
    constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(WHITE_SPACE);
    return std::string(text.substr(first, last - first + 1));
}

// Two updaters talking to one synth would wreck its update, whoever started them.
[[noreturn]] void refuse_second_instance() {
    tell_user(fmt::format("{} is already running.", WINDOW_TITLE));
    support::raise_fatal("The updater is already running");
}
} // namespace

std::filesystem::path log_file_path(const std::filesystem::path& local_app_data) {
    return local_app_data / LOG_DIR_NAME / LOG_FILE_NAME;
}

void start_logging() {
    std::optional<KnownFolders> folders = lookup_known_folders();
    if (!folders) {
        tell_user(fmt::format("{} cannot start: the local application data folder is not known "
                              "({}).",
                              WINDOW_TITLE, known_folder_hint()));
        support::raise_fatal("Could not find the local application data folder");
    }
    const std::filesystem::path path = log_file_path(folders->local_app_data);
    auto logger = support::log::FileLogger::open(path);
    if (!logger) {
        const support::OsError error = os_error_of(logger.error());
        // The log's own lock still keeps apart two that the machine-wide name cannot tell
        // apart (two containers that share a home folder, or a check the system refused).
        if (logger.error() == support::log::FileLogger::HELD_ELSEWHERE)
            refuse_second_instance();
        tell_user(fmt::format("{} cannot start: the log file \"{}\" cannot be opened: {}.",
                              WINDOW_TITLE, support::log::escaped(path.string()),
                              support::log::escaped(error.message)));
        support::raise_fatal("Could not start the log file", error.debug_text());
    }
    // The logger serves every thread until the process ends, so it is never destroyed.
    support::log::set_logger(logger->release());
    LOG_INFO("Firmware version {}", FIRMWARE_VERSION);
}

void run_window() {
    auto created = UpdaterWindow::create();
    if (!created)
        support::raise_fatal("Failed to create the window", created.error().debug_text());
    {
        UpdaterWindow window = std::move(*created);
        WeakWindowHandle handle = window.as_weak();
        window.set_new_version(trimmed(FIRMWARE_VERSION));

        window.on_start_clicked([handle] { on_start_clicked(handle); });
        window.on_exit_clicked([handle] { on_exit_clicked(handle); });
        window.on_website_clicked([] { open_website(); });
        window.on_release_notes_clicked([] { open_release_notes(); });

        // The version check starts once the first frame is drawn: it loads the MIDI system, a
        // few megabytes of libraries that the first frame has no use for.
        trellis::installed_platform()->run_after_drawing([handle = std::move(handle)]() mutable {
            support::spawn_required_worker(
                [handle = std::move(handle)]() mutable { check_synth_version(std::move(handle)); });
        });

        if (auto ran = window.run(); !ran)
            support::raise_fatal("Failed to run the window", ran.error().debug_text());
        // Leaving this block drops the window: its teardown runs here, on the UI thread.
    }
}

void run_application() {
    // Before anything else, the log file above all: a second instance must not empty the log
    // that the first one writes.
    const auto instance = claim_single_instance();
    if (instance == InstanceClaim::AnotherRuns)
        refuse_second_instance();
    start_logging();
    if (!instance)
        LOG_WARN("Couldn't check for another running updater: {}", instance.error().debug_text());
    // Nothing is installed: creating the window starts the toolkit's default back end, the
    // desktop's window system.
    run_window();
}

} // namespace tessaly
