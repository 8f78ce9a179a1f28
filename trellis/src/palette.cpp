/*
 * Derives a palette from one boolean. `dark` picks the button gradient, background and foreground
 * through bindings. `dark` itself follows `color_scheme`, which is bound to the scheme reported by
 * the window the callback returns. With no window, or an Unknown report, `dark` is false, so the
 * light colours are the default.
 */
#include "trellis/palette.h"

namespace trellis {
namespace {

constexpr float HIGHLIGHT_STOP = 0.9067F; // fraction of the button's height
constexpr std::uint8_t HIGHLIGHT_ALPHA = 0x14;
constexpr std::uint8_t LIGHT_EDGE_ALPHA = 0x66;
constexpr std::uint8_t DARK_EDGE_ALPHA = 0x24;
constexpr float TOP_TO_BOTTOM = 180.0F; // degrees

} // namespace

// Two stops: a faint white highlight at 0.9067 of the height, then a black edge at the bottom
// whose alpha is lower in dark mode.
LinearGradient button_gradient_for(bool dark) {
    return LinearGradient{
        TOP_TO_BOTTOM,
        {GradientStop{Color::from_rgb(0xFFFFFF, HIGHLIGHT_ALPHA), HIGHLIGHT_STOP},
         GradientStop{Color::from_rgb(0x000000, dark ? DARK_EDGE_ALPHA : LIGHT_EDGE_ALPHA), 1.0F}}};
}

void Palette::bind(std::function<const NativeWindow*()> native_window) {
    auto reported = [native_window] {
        const NativeWindow* window = native_window();
        return window != nullptr ? window->color_scheme() : ColorScheme::Unknown;
    };
    button_gradient.set_binding([this] { return button_gradient_for(dark.get()); });
    background.set_binding([this] { return dark.get() ? DARK_BACKGROUND : LIGHT_BACKGROUND; });
    color_scheme.set_binding(reported);
    dark.set_binding([this, reported] {
        switch (color_scheme.get()) {
        case ColorScheme::Dark:
            return true;
        case ColorScheme::Light:
            return false;
        case ColorScheme::Unknown:
            break;
        }
        // Reached only for Unknown. The report is read again here; when it is still Unknown the
        // result is false.
        return reported() == ColorScheme::Dark;
    });
    foreground.set_binding([this] { return dark.get() ? DARK_FOREGROUND : LIGHT_FOREGROUND; });
}

} // namespace trellis
