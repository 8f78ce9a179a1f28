// Colours and linear gradients as the palette and the renderer exchange them.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace trellis {

struct Color {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;

    // From 0xRRGGBB, opaque unless an alpha is given.
    static constexpr Color from_rgb(std::uint32_t rgb, std::uint8_t alpha = 0xFF) {
        return Color{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                     static_cast<std::uint8_t>(rgb), alpha};
    }

    // From 0xAARRGGBB, the way colours with an alpha are usually written down.
    static constexpr Color from_argb(std::uint32_t argb) {
        return from_rgb(argb & 0xFFFFFFu, static_cast<std::uint8_t>(argb >> 24));
    }
    constexpr Color with_alpha(std::uint8_t a) const { return Color{red, green, blue, a}; }
    constexpr bool transparent() const { return alpha == 0; }

    bool operator==(const Color&) const = default;
};

inline constexpr Color TRANSPARENT{};

struct GradientStop {
    Color color;
    float position = 0.0F; // 0.0 to 1.0 along the gradient

    bool operator==(const GradientStop&) const = default;
};

struct LinearGradient {
    float angle = 0.0F; // degrees; 180 runs from top to bottom
    std::vector<GradientStop> stops;

    bool operator==(const LinearGradient&) const = default;
};

// What fills a rectangle: one colour or a gradient.
using Brush = std::variant<Color, LinearGradient>;

} // namespace trellis
