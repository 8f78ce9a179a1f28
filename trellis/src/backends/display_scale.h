// How many of the display's pixels make one logical pixel, as the desktop says: on X11 the
// resource Xft.dpi (which GNOME and KDE set, 192 at 200 %) over 96; on Windows the window's DPI
// over 96. Where the desktop says nothing usable, the scale is DEFAULT_SCALE.
#pragma once

#include <string_view>

struct SDL_Window;

namespace trellis::detail {

// DEFAULT_SCALE for a DPI that is no number or none above 0, else usable_scale(dpi / 96).
float scale_of_dpi(float dpi);

// The scale that the X resources `resources` (as xrdb holds them in RESOURCE_MANAGER: one
// "name:\tvalue" a line) give through Xft.dpi; DEFAULT_SCALE without a usable Xft.dpi. Used as
// is: no rounding to whole or half steps, since the desktop chose the number.
float scale_from_x_resources(std::string_view resources);

// The scale of the display `window` is on. Reads what the window system already holds (on X11 the
// resources Xlib fetched with the display connection), so it costs no round trip.
float window_scale(SDL_Window* window);

} // namespace trellis::detail
