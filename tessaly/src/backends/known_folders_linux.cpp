/*
 * Fills the three per-user folders from the environment: HOME is required, and the XDG config and
 * data homes fall back to .config and .local/share under it when unset, empty or relative.
 */
#include "known_folders.h"

#include <cstdlib>

namespace tessaly {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so it takes the fallback too.
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path path(value);
    // The base-directory rules ignore relative values.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

} // namespace

std::optional<KnownFolders> lookup_known_folders() {
    std::optional<std::filesystem::path> home = absolute_env("HOME");
    if (!home)
        return std::nullopt;
    KnownFolders folders;
    folders.profile = *home;
    folders.roaming_app_data = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
    folders.local_app_data = absolute_env("XDG_DATA_HOME").value_or(*home / ".local" / "share");
    return folders;
}

} // namespace tessaly
