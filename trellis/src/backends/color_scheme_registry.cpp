/*
 * Reads one DWORD from the current user's registry hive and turns it into a ColorScheme; a failed
 * read gives Unknown.
 */
#include "trellis/backends/color_scheme_registry.h"

#include <windows.h>

namespace trellis {

ColorScheme query_registry_color_scheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    // RRF_RT_REG_DWORD refuses a value of any other type.
    if (RegGetValueW(HKEY_CURRENT_USER, PERSONALIZE_KEY, APPS_USE_LIGHT_THEME, RRF_RT_REG_DWORD,
                     nullptr, &value, &size) != ERROR_SUCCESS)
        return ColorScheme::Unknown;
    // Only 0 and 1 are mapped, 0 to Dark and 1 to Light; any other number reads as Unknown.
    switch (value) {
    case 0:
        return ColorScheme::Dark;
    case 1:
        return ColorScheme::Light;
    default:
        return ColorScheme::Unknown;
    }
}

} // namespace trellis
