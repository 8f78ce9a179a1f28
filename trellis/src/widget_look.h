// The standard widgets' own colours and sizes, for the light and the dark scheme.
#pragma once

#include "trellis/color.h"
#include "trellis/text.h"

namespace trellis::look {

inline constexpr TextStyle BUTTON_TEXT{14.0f, FONT_WEIGHT_REGULAR};
inline constexpr float BUTTON_PADDING_X = 12.0f; // pixels each side of the content
inline constexpr float BUTTON_PADDING_Y = 6.0f;
inline constexpr float BUTTON_FRAME = 1.0f;
inline constexpr float BUTTON_MIN_HEIGHT = 32.0f;
inline constexpr float FOCUS_FRAME = 2.0f;

// One colour per button state or part. LIGHT_BUTTON and DARK_BUTTON fill it by aggregate
// initialisation in declaration order, so reordering these fields would silently reassign every
// colour in both schemes.
struct ButtonColors {
    Color background;
    Color hovered;
    Color pressed;
    Color frame;
    Color text;
    Color disabled_text;
};

// The values are positional: the first row is background, hovered and pressed, and the second row
// is frame, text and disabled_text. The from_argb entries state their alpha byte explicitly.
inline constexpr ButtonColors LIGHT_BUTTON{
    Color::from_rgb(0xFBFBFB),    Color::from_rgb(0xF6F6F6),    Color::from_rgb(0xE9E9E9),
    Color::from_argb(0x24000000), Color::from_argb(0xE6000000), Color::from_argb(0x5C000000)};
// The dark scheme uses the same field order. Here text uses from_rgb and disabled_text uses
// from_argb, while the light scheme uses from_argb for both.
inline constexpr ButtonColors DARK_BUTTON{Color::from_rgb(0x3A3A3A), Color::from_rgb(0x424242),
                                          Color::from_rgb(0x303030), Color::from_argb(0x24FFFFFF),
                                          Color::from_rgb(0xFFFFFF), Color::from_argb(0x5DFFFFFF)};

// The focus colours are an outer and inner pair for each scheme, kept as loose constants rather
// than in a struct like ButtonColors.
inline constexpr Color LIGHT_FOCUS_OUTER = Color::from_argb(0xE6000000);
inline constexpr Color LIGHT_FOCUS_INNER = Color::from_rgb(0xFFFFFF);
inline constexpr Color DARK_FOCUS_OUTER = Color::from_rgb(0xFFFFFF);
inline constexpr Color DARK_FOCUS_INNER = Color::from_argb(0xB3000000);

// Accent and track colours also have no shared struct, so any widget using them has to pick the
// light or dark constant itself.
inline constexpr Color LIGHT_ACCENT = Color::from_rgb(0x005FB8);
inline constexpr Color DARK_ACCENT = Color::from_rgb(0x60CDFF);
inline constexpr Color LIGHT_TRACK = Color::from_argb(0x1A000000);
inline constexpr Color DARK_TRACK = Color::from_argb(0x2EFFFFFF);

} // namespace trellis::look
