#include "startup.h"

#include "known_folders.h"
#include "support/fatal.h"
#include "support/file_logger.h"
#include "support/log.h"
#include "support/os_error.h"

namespace tessaly {
namespace {
constexpr std::string_view LOG_TARGET = "tessaly";
}

std::filesystem::path log_file_path(const std::filesystem::path& local_app_data) {
    return local_app_data / LOG_DIR_NAME / LOG_FILE_NAME;
}

void start_logging() {
    std::optional<KnownFolders> folders = lookup_known_folders();
    if (!folders)
        support::raise_fatal("Could not find the local application data folder");
    auto logger = support::log::FileLogger::open(log_file_path(folders->local_app_data));
    if (!logger)
        support::raise_fatal("Could not start the log file",
                             support::OsError::from_errno(logger.error().value()).debug_text());
    // The logger serves every thread until the process ends, so it is never destroyed.
    support::log::set_logger(logger->release());
    LOG_INFO("Firmware version {}", FIRMWARE_VERSION);
}

void run_application() { start_logging(); }

} // namespace tessaly
