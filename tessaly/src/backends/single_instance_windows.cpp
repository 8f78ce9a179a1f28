#include <windows.h>

#include "single_instance.h"
#include "support/backends/win32.h"

namespace tessaly {
namespace {

// The session-wide namespace first, so that updaters of different users on one machine meet;
// the session's own when the system refuses to make the global one.
constexpr const wchar_t* INSTANCE_NAMES[] = {L"Global\\Halcyra Orvane Firmware Update",
                                             L"Local\\Halcyra Orvane Firmware Update"};

} // namespace

std::expected<InstanceClaim, support::OsError> claim_single_instance() {
    DWORD refused = ERROR_SUCCESS;
    for (const wchar_t* name : INSTANCE_NAMES) {
        // Not inheritable: a program we start must not keep the claim alive after us.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
        const DWORD code = GetLastError();
        if (mutex != nullptr) {
            if (code == ERROR_ALREADY_EXISTS) {
                CloseHandle(mutex);
                return InstanceClaim::AnotherRuns;
            }
            // The handle stays open until the process ends: it is the claim.
            return InstanceClaim::OnlyOne;
        }
        // The mutex exists, made by another user whose security keeps us from opening it.
        if (code == ERROR_ACCESS_DENIED)
            return InstanceClaim::AnotherRuns;
        refused = code;
    }
    return std::unexpected(support::win32::error(refused));
}

} // namespace tessaly
