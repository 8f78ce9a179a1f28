// The window's four button handlers, registered by start-up. They run on the UI thread and
// write no log line.
#pragma once

#include <string>
#include <string_view>

#include "tessaly_ui/updater_window.h"

namespace tessaly {

// The maker's web site, reached over HTTPS.
inline constexpr std::string_view WEBSITE_HOST = "www.halcyra.com";
inline constexpr std::string_view WEBSITE_PATH = "/";
inline constexpr std::string_view RELEASE_NOTES_PATH = "/orvane-firmware-release-notes/";

// In ready or failed: state := updating and a new update worker. Otherwise nothing.
void on_start_clicked(const WeakWindowHandle& window);
// Outside updating: ends the process at once with exit code 0. While updating: nothing.
void on_exit_clicked(const WeakWindowHandle& window);
// Open the maker's home page and the firmware release notes in the desktop's web browser.
void open_website();
void open_release_notes();

// Hands `url` to the desktop's default handler for web addresses and waits until the handler
// has been started. Returns whether that worked; the buttons ignore it.
bool open_url(const std::string& url);

} // namespace tessaly
