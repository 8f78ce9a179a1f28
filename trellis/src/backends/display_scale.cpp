#include "display_scale.h"

// Before windows.h, which defines TRANSPARENT as a macro.
#include "trellis/platform.h"

#include <charconv>
#include <cmath>
#include <string>

#include <SDL.h>
#include <SDL_syswm.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace trellis::detail {
namespace {

// The DPI of a display at 100 %, on X11 and Windows alike.
constexpr float BASE_DPI = 96.0f;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

float scale_of_dpi(float dpi) {
    if (!std::isfinite(dpi) || dpi <= 0.0f)
        return DEFAULT_SCALE;
    return usable_scale(dpi / BASE_DPI);
}

float scale_from_x_resources(std::string_view resources) {
    float dpi = 0.0f;
    while (!resources.empty()) {
        const auto end = resources.find('\n');
        const std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "Xft.dpi")
            continue;
        const std::string_view value = trimmed(line.substr(colon + 1));
        float parsed = 0.0f;
        const auto [rest, error] =
            std::from_chars(value.data(), value.data() + value.size(), parsed);
        // A later line overrides an earlier one, as in the resource database; one that does not
        // read as a number leaves the setting unreadable.
        dpi = error == std::errc() && rest == value.data() + value.size() ? parsed : 0.0f;
    }
    return scale_of_dpi(dpi);
}

#ifdef _WIN32

float window_scale(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE)
        return DEFAULT_SCALE;
    // Windows 10 1607 and later; older systems have one DPI for every display.
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    static const auto get_dpi_for_window =
        reinterpret_cast<GetDpiForWindowFunction>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get_dpi_for_window != nullptr) {
        if (const UINT dpi = get_dpi_for_window(info.info.win.window); dpi != 0)
            return scale_of_dpi(static_cast<float>(dpi));
    }
    HDC screen = GetDC(nullptr);
    if (screen == nullptr)
        return DEFAULT_SCALE;
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return scale_of_dpi(static_cast<float>(dpi));
}

#else

float window_scale(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11)
        return DEFAULT_SCALE;
    // Xlib read RESOURCE_MANAGER when it opened the display: no request goes to the server.
    const char* resources = XResourceManagerString(info.info.x11.display);
    return resources != nullptr ? scale_from_x_resources(resources) : DEFAULT_SCALE;
}

#endif

} // namespace trellis::detail
