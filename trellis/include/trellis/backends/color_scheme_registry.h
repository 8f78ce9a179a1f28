// The Windows colour-scheme preference: the current user's "AppsUseLightTheme" under
// Software\Microsoft\Windows\CurrentVersion\Themes\Personalize, a DWORD that is 0 for dark
// apps and 1 for light ones. A missing key or value, another type or another number give
// ColorScheme::Unknown: the caller never sees an error.
#pragma once

#include "trellis/platform.h"

namespace trellis {

inline constexpr const wchar_t* PERSONALIZE_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const wchar_t* APPS_USE_LIGHT_THEME = L"AppsUseLightTheme";

ColorScheme query_registry_color_scheme();

} // namespace trellis
