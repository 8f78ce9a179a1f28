// The per-user folders the program relies on. On Windows these are the known folders for the
// user's profile, roaming application data and local application data, looked up together;
// on Linux they are $HOME, the XDG config home and the XDG data home.
#pragma once

#include <filesystem>
#include <optional>

namespace tessaly {

struct KnownFolders {
    std::filesystem::path profile;
    std::filesystem::path roaming_app_data;
    std::filesystem::path local_app_data;
};

// All three, or nothing when any of them cannot be determined.
std::optional<KnownFolders> lookup_known_folders();

} // namespace tessaly
