// The desktop's colour-scheme preference, asked of the desktop portal over the session bus.
//
// Contract: asks org.freedesktop.portal.Settings for "org.freedesktop.appearance"
// "color-scheme" with ReadOne, falling back to Read (older portals offer only Read, which
// wraps the value in a second variant); 1 is dark, 2 light, anything else none. Each call
// waits at most `timeout`, and a portal that let ReadOne time out is not asked again. No bus, no
// portal, a refused call or an answer of another shape all give ColorScheme::Unknown: the caller
// never sees an error.
#pragma once

#include <chrono>
#include <string>

#include "trellis/platform.h"

namespace trellis {

inline constexpr std::chrono::milliseconds PORTAL_TIMEOUT{500};

// Asks on the user's session bus.
ColorScheme query_desktop_color_scheme(std::chrono::milliseconds timeout = PORTAL_TIMEOUT);

// Asks on the bus at `bus_address` (a D-Bus address such as "unix:path=/run/...").
ColorScheme query_portal_color_scheme(const std::string& bus_address,
                                      std::chrono::milliseconds timeout = PORTAL_TIMEOUT);

} // namespace trellis
