// Start-up of the updater: the log file, then the window.
#pragma once

#include <filesystem>
#include <string_view>

#include "tessaly_firmware/firmware_bundle.h"

namespace tessaly {

inline constexpr std::string_view LOG_DIR_NAME = "Halcyra";
inline constexpr std::string_view LOG_FILE_NAME = "Orvane Firmware Update.log";

// Where the log file lives: <local application data>/Halcyra/Orvane Firmware Update.log.
std::filesystem::path log_file_path(const std::filesystem::path& local_app_data);

// Finds the folders, starts the file logger for the whole process and logs the carried
// firmware version. Any failure is a fatal error of the calling thread, before anything has
// been logged; why is said on standard error, also when another instance already runs.
void start_logging();

// The window's life: create it (on the installed platform, or on the toolkit's default back end,
// the desktop's window system, which creating installs when none is), register the handlers,
// run it until it is closed (starting the version check once its first frame is drawn), drop
// it. Create and run errors and a thread that cannot be started are fatal.
void run_window();

// The whole program on the UI thread, from the machine-wide check that no other updater runs
// to the window's closing.
void run_application();

} // namespace tessaly
