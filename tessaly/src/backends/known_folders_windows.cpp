/*
 * Asks the shell for the profile, roaming and local application data folders by their known-folder
 * IDs; one failed or empty lookup empties the whole result.
 */
#include "known_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace tessaly {
namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    // An empty path counts as a failure, the same as an error code.
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0')
        folder = std::filesystem::path(path);
    // Freed whether or not the call succeeded.
    CoTaskMemFree(path);
    return folder;
}

} // namespace

std::optional<KnownFolders> lookup_known_folders() {
    // Each lookup frees its own buffer, so nothing leaks when one of the others fails.
    auto profile = known_folder(FOLDERID_Profile);
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    auto local = known_folder(FOLDERID_LocalAppData);
    if (!profile || !roaming || !local)
        return std::nullopt;
    return KnownFolders{std::move(*profile), std::move(*roaming), std::move(*local)};
}

} // namespace tessaly
