// Colours and the brushes that fill rectangles.
#pragma once

#include <cstdint>
#include <variant>

namespace trellis {

// 8-bit sRGB channels with straight (not premultiplied) alpha.
struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;

    // From 0xAARRGGBB, the way colours are usually written down with their alpha.
    static constexpr Color from_argb(std::uint32_t argb) {
        return Color{static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                     static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)};
    }
    static constexpr Color from_rgb(std::uint32_t rgb) { return from_argb(0xFF000000u | rgb); }

    constexpr Color with_alpha(std::uint8_t a) const { return Color{red, green, blue, a}; }
    bool transparent() const { return alpha == 0; }

    friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color TRANSPARENT{};

// A vertical gradient from top to bottom (what a 180-degree linear gradient is): the first
// colour up to `first_stop` (a fraction of the height), blending to the second at `second_stop`.
struct LinearGradient {
    Color first;
    float first_stop = 0.0f;
    Color second;
    float second_stop = 1.0f;

    friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

using Brush = std::variant<Color, LinearGradient>;

} // namespace trellis
