// The style palette: five values that follow the colour scheme the platform reports for a
// native window. A scheme of Unknown counts as light.
//
// Contract (UI thread only): bind() installs the five bindings; each is evaluated when first
// read and again after the reported scheme changes. The dark flag is true for a reported dark
// scheme; when none is reported it asks the native window once more and is true exactly when
// that answer is dark. Without a native window the scheme is Unknown (light).
#pragma once

#include <functional>

#include "trellis/color.h"
#include "trellis/platform.h"
#include "trellis/property.h"

namespace trellis {

inline constexpr Color LIGHT_BACKGROUND = Color::from_rgb(0xFAFAFA);
inline constexpr Color DARK_BACKGROUND = Color::from_rgb(0x1C1C1C);
inline constexpr Color LIGHT_FOREGROUND = Color::from_rgb(0x000000, 0xE6);
inline constexpr Color DARK_FOREGROUND = Color::from_rgb(0xFFFFFF);

// Buttons: a thin light line near the bottom edge above a darker bottom edge.
LinearGradient button_gradient_for(bool dark);

class Palette {
public:
    Property<ColorScheme> color_scheme{ColorScheme::Unknown};
    Property<bool> dark{false};
    Property<Color> background;
    Property<Color> foreground;
    Property<LinearGradient> button_gradient;

    // `native_window` yields the window whose scheme the palette follows, or nullptr.
    void bind(std::function<const NativeWindow*()> native_window);
};

} // namespace trellis
