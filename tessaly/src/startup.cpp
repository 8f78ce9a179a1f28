#include "startup.h"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "handlers.h"
#include "known_folders.h"
#include "support/fatal.h"
#include "support/file_logger.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/thread.h"
#include "tessaly_ui/updater_window.h"
#include "trellis/backends/sdl.h"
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
} // namespace

std::filesystem::path log_file_path(const std::filesystem::path& local_app_data) {
    return local_app_data / LOG_DIR_NAME / LOG_FILE_NAME;
}

namespace {

// The log file opened, or why it could not be: the fatal error to raise and its detail.
struct OpenedLog {
    std::unique_ptr<support::log::FileLogger> logger;
    std::string failure;
    std::string detail;
};

// Touches only the file system, so it may run on any thread.
OpenedLog open_log_file() {
    std::optional<KnownFolders> folders = lookup_known_folders();
    if (!folders)
        return OpenedLog{nullptr, "Could not find the local application data folder", {}};
    auto logger = support::log::FileLogger::open(log_file_path(folders->local_app_data));
    if (!logger)
        return OpenedLog{nullptr, "Could not start the log file",
                         support::OsError::from_errno(logger.error().value()).debug_text()};
    return OpenedLog{std::move(*logger), {}, {}};
}

void start_logging(OpenedLog opened) {
    if (!opened.logger) {
        if (opened.detail.empty())
            support::raise_fatal(opened.failure);
        support::raise_fatal(opened.failure, opened.detail);
    }
    // The logger serves every thread until the process ends, so it is never destroyed.
    support::log::set_logger(opened.logger.release());
    LOG_INFO("Firmware version {}", FIRMWARE_VERSION);
}

} // namespace

void start_logging() { start_logging(open_log_file()); }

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

namespace {

// Installs the screen's back end, made while the log file was being opened; raised only now, so
// that the log holds the error.
void install_screen_platform(trellis::PlatformResult<std::unique_ptr<trellis::SdlPlatform>> sdl) {
    if (!sdl)
        support::raise_fatal("Failed to create the window", sdl.error().debug_text());
    if (auto installed = trellis::install_platform(std::move(*sdl)); !installed)
        support::raise_fatal("Failed to create the window", installed.error().debug_text());
}

} // namespace

void run_application() {
    // Opening (and emptying) the log file can wait several milliseconds on a busy disk, and the
    // window system's set-up takes longer still; they overlap. Nothing is logged before the file
    // is open, and a failure of either is raised, the log file's first, once both are done.
    std::future<OpenedLog> opening;
    try {
        opening = std::async(std::launch::async, open_log_file);
    } catch (const std::system_error&) {
        opening = std::async(std::launch::deferred, open_log_file);
    }
    auto sdl = trellis::SdlPlatform::create();
    start_logging(opening.get());
    install_screen_platform(std::move(sdl));
    run_window();
}

} // namespace tessaly
